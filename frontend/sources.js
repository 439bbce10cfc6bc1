// Citation script: turns the source markers of an answer into chips and passage pop-ups.
// A classic script that defines the global `OrveSources`; outside a page (node) it is also a
// CommonJS module. The renderer is filled in with the citations' own code.
(function (root, factory) {
  const api = factory();
  if (typeof module === "object" && module.exports) module.exports = api;
  else root.OrveSources = api;
})(typeof self !== "undefined" ? self : this, function () {
  "use strict";
  return Object.freeze({
    version: 1,
  });
});
