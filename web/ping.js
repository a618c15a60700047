'use strict';
// Media server latency readout.
