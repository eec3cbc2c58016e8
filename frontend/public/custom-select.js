/* Marks every <select> on the page with the "orx-enhanced" class so that
 * custom-select.css can give them one consistent look. Selects added later
 * (for example by the console after login) are picked up as well. */
(function () {
  'use strict';
  var CLASS_NAME = 'orx-enhanced';

  function enhance(root) {
    if (!root || !root.querySelectorAll) return;
    if (root.tagName === 'SELECT') root.classList.add(CLASS_NAME);
    var list = root.querySelectorAll('select:not(.' + CLASS_NAME + ')');
    for (var i = 0; i < list.length; i++) list[i].classList.add(CLASS_NAME);
  }

  function start() {
    enhance(document);
    if (typeof MutationObserver === 'undefined') return;
    new MutationObserver(function (records) {
      for (var i = 0; i < records.length; i++) {
        var added = records[i].addedNodes;
        for (var j = 0; j < added.length; j++) {
          if (added[j].nodeType === 1) enhance(added[j]);
        }
      }
    }).observe(document.documentElement, { childList: true, subtree: true });
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
  } else {
    start();
  }
})();
