'use strict';
// Microphone processing chain and the microphone test.
