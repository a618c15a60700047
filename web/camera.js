'use strict';
// Camera publishing and previews.
