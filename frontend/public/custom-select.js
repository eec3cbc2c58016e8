/* Select enhancer. Every native <select> on the page (including selects added
 * later) gets a button and a popup list; the native select stays in the form,
 * holds the values and fires the usual "input" and "change" events. The button
 * follows changes made by code (value, selectedIndex, option.selected, option
 * lists, form reset). Loaded as a plain script by the console and the picker
 * pages. */
(function () {
  'use strict';
  if (window.__orxCustomSelect) return;
  window.__orxCustomSelect = true;

  var MIN_WIDTH = 160;
  var MAX_HEIGHT = 280;
  var MIN_HEIGHT = 40;
  var EDGE = 8;
  var GAP = 4;
  var ROOM_BELOW = 180;
  var TYPE_PAUSE_MS = 700;
  var hasPopover = typeof HTMLElement !== 'undefined' && 'showPopover' in HTMLElement.prototype;

  var states = new WeakMap(); // select -> state
  var openState = null; // the one open popup

  function label(option) {
    return (option.label || option.textContent || '').trim();
  }

  function buttonText(select) {
    var names = [];
    for (var i = 0; i < select.options.length; i++) {
      if (select.options[i].selected) names.push(label(select.options[i]));
    }
    return names.length ? names.join('、') : '请选择';
  }

  function sync(select) {
    var state = states.get(select);
    if (!state) return;
    var text = buttonText(select);
    if (state.text.textContent !== text) state.text.textContent = text;
    state.button.disabled = select.disabled;
    state.button.title = text;
    if (openState === state) renderList(state);
  }

  function enabledIndexes(select) {
    var list = [];
    for (var i = 0; i < select.options.length; i++) {
      var o = select.options[i];
      if (!o.disabled && !(o.parentElement && o.parentElement.tagName === 'OPTGROUP' && o.parentElement.disabled)) list.push(i);
    }
    return list;
  }

  function renderList(state) {
    var select = state.select;
    var list = state.list;
    list.textContent = '';
    if (select.options.length === 0) {
      var empty = document.createElement('div');
      empty.className = 'orx-select-empty';
      empty.textContent = '暂无选项';
      list.appendChild(empty);
      return;
    }
    for (var i = 0; i < select.options.length; i++) {
      var o = select.options[i];
      var item = document.createElement('div');
      item.className = 'orx-select-option';
      item.setAttribute('role', 'option');
      item.id = state.id + '-' + i;
      item.setAttribute('aria-selected', o.selected ? 'true' : 'false');
      if (o.disabled) item.setAttribute('aria-disabled', 'true');
      if (i === state.active) item.classList.add('active');
      item.textContent = label(o) || '\u00a0';
      item.dataset.index = String(i);
      list.appendChild(item);
    }
    if (state.active >= 0) {
      state.button.setAttribute('aria-activedescendant', state.id + '-' + state.active);
      var node = list.children[state.active];
      if (node && node.scrollIntoView) node.scrollIntoView({ block: 'nearest' });
    } else {
      state.button.removeAttribute('aria-activedescendant');
    }
  }

  function place(state) {
    var rect = state.button.getBoundingClientRect();
    var vw = document.documentElement.clientWidth || window.innerWidth;
    var vh = window.innerHeight;
    var extra = parseFloat(state.select.getAttribute('data-popup-extra-width') || '0') || 0;
    var width = Math.min(Math.max(rect.width, MIN_WIDTH) + extra, vw - 2 * EDGE);
    var below = vh - rect.bottom - EDGE;
    var above = rect.top - EDGE;
    var up = below < ROOM_BELOW && above > below;
    var room = (up ? above : below) - GAP;
    var height = Math.max(MIN_HEIGHT, Math.min(MAX_HEIGHT, room));
    var left = Math.min(Math.max(rect.left, EDGE), vw - EDGE - width);
    var popup = state.popup;
    popup.style.width = width + 'px';
    popup.style.maxHeight = height + 'px';
    popup.style.left = left + 'px';
    if (up) {
      popup.style.top = '';
      popup.style.bottom = vh - rect.top + GAP + 'px';
    } else {
      popup.style.bottom = '';
      popup.style.top = rect.bottom + GAP + 'px';
    }
    popup.classList.toggle('up', up);
  }

  function open(state) {
    if (state.select.disabled) return;
    if (openState === state) return;
    if (openState) close(openState);
    openState = state;
    state.active = state.select.selectedIndex;
    var host = (state.button.closest && state.button.closest('dialog')) || document.body;
    host.appendChild(state.popup);
    if (hasPopover) {
      try {
        state.popup.showPopover();
      } catch (e) {
        /* shown in place */
      }
    }
    renderList(state);
    place(state);
    state.button.setAttribute('aria-expanded', 'true');
    var controller = new AbortController();
    state.closer = controller;
    var opts = { capture: true, signal: controller.signal };
    function outside(e) {
      var t = e.target;
      if (t === window || t === document) return false;
      return !state.popup.contains(t) && !state.button.contains(t);
    }
    document.addEventListener('pointerdown', function (e) { if (outside(e)) close(state); }, opts);
    document.addEventListener('focusin', function (e) { if (outside(e)) close(state); }, opts);
    document.addEventListener('scroll', function (e) { if (!state.popup.contains(e.target)) close(state); }, opts);
    window.addEventListener('resize', function () { close(state); }, { signal: controller.signal });
    window.addEventListener('blur', function () { close(state); }, { signal: controller.signal });
    var dialog = state.button.closest && state.button.closest('dialog');
    if (dialog) dialog.addEventListener('close', function () { close(state); }, { signal: controller.signal });
  }

  function close(state) {
    if (openState !== state) return;
    openState = null;
    if (state.closer) state.closer.abort();
    state.closer = null;
    if (hasPopover) {
      try {
        state.popup.hidePopover();
      } catch (e) {
        /* not shown as popover */
      }
    }
    state.popup.remove();
    state.button.setAttribute('aria-expanded', 'false');
    state.button.removeAttribute('aria-activedescendant');
  }

  function fire(select) {
    select.dispatchEvent(new Event('input', { bubbles: true }));
    select.dispatchEvent(new Event('change', { bubbles: true }));
  }

  function choose(state, index) {
    var select = state.select;
    var option = select.options[index];
    if (!option || option.disabled) return;
    state.active = index;
    if (select.multiple) {
      option.selected = !option.selected;
      fire(select);
      sync(select);
      renderList(state);
    } else {
      var changed = select.selectedIndex !== index;
      select.selectedIndex = index;
      close(state);
      if (changed) fire(select);
      sync(select);
      state.button.focus();
    }
  }

  function move(state, key) {
    var enabled = enabledIndexes(state.select);
    if (!enabled.length) return;
    var at = enabled.indexOf(state.active);
    var next;
    if (key === 'Home') next = enabled[0];
    else if (key === 'End') next = enabled[enabled.length - 1];
    else if (key === 'ArrowDown') next = at < 0 ? enabled[0] : enabled[Math.min(at + 1, enabled.length - 1)];
    else next = at < 0 ? enabled[enabled.length - 1] : enabled[Math.max(at - 1, 0)];
    state.active = next;
    renderList(state);
  }

  function typeahead(state, ch) {
    var now = Date.now();
    state.prefix = now - state.typedAt > TYPE_PAUSE_MS ? ch : state.prefix + ch;
    state.typedAt = now;
    var prefix = state.prefix.toLowerCase();
    var enabled = enabledIndexes(state.select);
    for (var i = 0; i < enabled.length; i++) {
      if (label(state.select.options[enabled[i]]).toLowerCase().indexOf(prefix) === 0) {
        state.active = enabled[i];
        break;
      }
    }
    renderList(state);
  }

  function onKey(state, e) {
    var key = e.key;
    var isOpen = openState === state;
    if (key === 'Escape') {
      if (isOpen) {
        // Keep the surrounding dialog open: only the popup closes.
        e.preventDefault();
        e.stopPropagation();
        close(state);
      }
      return;
    }
    if (key === 'Tab') {
      if (isOpen) close(state);
      return;
    }
    if (key === 'ArrowDown' || key === 'ArrowUp' || key === 'Home' || key === 'End') {
      e.preventDefault();
      if (!isOpen) open(state);
      move(state, key);
      return;
    }
    if (key === 'Enter' || key === ' ') {
      e.preventDefault();
      if (isOpen && state.active >= 0) choose(state, state.active);
      else open(state);
      return;
    }
    if (key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey) {
      e.preventDefault();
      if (!isOpen) open(state);
      typeahead(state, key);
    }
  }

  var counter = 0;

  function enhance(select) {
    if (states.has(select) || select.hasAttribute('data-native')) return;
    counter += 1;
    var state = {
      select: select,
      id: 'orx-select-' + counter,
      button: document.createElement('button'),
      text: document.createElement('span'),
      popup: document.createElement('div'),
      list: null,
      active: -1,
      prefix: '',
      typedAt: 0,
      closer: null,
    };
    states.set(select, state);
    select.classList.add('orx-enhanced');
    select.tabIndex = -1;
    select.setAttribute('aria-hidden', 'true');

    var button = state.button;
    button.type = 'button';
    button.className = 'orx-select-button';
    button.setAttribute('aria-haspopup', 'listbox');
    button.setAttribute('aria-expanded', 'false');
    button.setAttribute('aria-controls', state.id);
    var name = select.getAttribute('aria-label') || select.getAttribute('title');
    if (name) button.setAttribute('aria-label', name);
    state.text.className = 'orx-select-text';
    button.appendChild(state.text);
    select.insertAdjacentElement('afterend', button);

    var popup = state.popup;
    popup.className = 'orx-select-popup';
    if (hasPopover) popup.setAttribute('popover', 'manual');
    state.list = document.createElement('div');
    state.list.className = 'orx-select-list';
    state.list.id = state.id;
    state.list.setAttribute('role', 'listbox');
    if (select.multiple) state.list.setAttribute('aria-multiselectable', 'true');
    popup.appendChild(state.list);

    button.addEventListener('click', function () {
      if (openState === state) close(state);
      else open(state);
    });
    button.addEventListener('keydown', function (e) { onKey(state, e); });
    popup.addEventListener('pointerdown', function (e) { e.preventDefault(); });
    popup.addEventListener('click', function (e) {
      var item = e.target.closest && e.target.closest('.orx-select-option');
      if (item) choose(state, Number(item.dataset.index));
    });
    select.addEventListener('focus', function () { button.focus(); });
    select.addEventListener('change', function () { sync(select); });

    new MutationObserver(function () { sync(select); }).observe(select, {
      childList: true,
      subtree: true,
      attributes: true,
      characterData: true,
      attributeFilter: ['disabled', 'selected', 'label'],
    });
    if (select.form) select.form.addEventListener('reset', function () { setTimeout(function () { sync(select); }, 0); });
    sync(select);
  }

  // Changes made by code fire no events, so the setters report them.
  function watch(proto, prop, target) {
    var d = Object.getOwnPropertyDescriptor(proto, prop);
    if (!d || !d.set) return;
    Object.defineProperty(proto, prop, {
      configurable: true,
      enumerable: d.enumerable,
      get: d.get,
      set: function (v) {
        d.set.call(this, v);
        var select = target(this);
        if (select && states.has(select)) sync(select);
      },
    });
  }
  watch(HTMLSelectElement.prototype, 'value', function (s) { return s; });
  watch(HTMLSelectElement.prototype, 'selectedIndex', function (s) { return s; });
  watch(HTMLOptionElement.prototype, 'selected', function (o) { return o.closest('select'); });

  function scan(root) {
    if (!root || root.nodeType !== 1) return;
    if (root.tagName === 'SELECT') enhance(root);
    var list = root.querySelectorAll('select');
    for (var i = 0; i < list.length; i++) enhance(list[i]);
  }

  function start() {
    scan(document.documentElement);
    new MutationObserver(function (records) {
      for (var i = 0; i < records.length; i++) {
        var added = records[i].addedNodes;
        for (var j = 0; j < added.length; j++) scan(added[j]);
        var removed = records[i].removedNodes;
        for (var k = 0; k < removed.length; k++) {
          if (openState && removed[k].nodeType === 1 && removed[k].contains(openState.button)) close(openState);
        }
      }
    }).observe(document.documentElement, { childList: true, subtree: true });
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
