'use strict';
// Native screen capture inside the desktop window.
