// Privacy-view script: the exchanges with the platform and the inventory of the user's data.
// A classic script that defines the global `OrveTransparency`; the view itself is filled in
// with its own code.
(function (root) {
  "use strict";
  root.OrveTransparency = Object.freeze({
    version: 1,
  });
})(typeof self !== "undefined" ? self : this);
