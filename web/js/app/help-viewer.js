// The user guide: a modal window with a table of contents and the sections of HELP_SECTIONS,
// rendered afresh at every opening. A scroll spy marks the contents entry of the section being read.
(function (global) {
  'use strict';
  const app = (global.KorvaleApp = global.KorvaleApp || {});
  const utils = app.utils;
  utils.needs('helpViewer', 'utils', ['escapeHtml']);
  utils.needs('helpViewer', 'Instrumentation', ['renderStatsPanel']);

  const SPY_OFFSET_PX = 40;
  const USAGE_STATS_SECTION = 'usage-stats';

  let spyAttached = false;
  // The entry last clicked: it stays marked while its smooth scroll runs and afterwards, also where
  // the content cannot scroll its section to the top (the last sections), until the reader scrolls.
  let pinnedSection = null;

  function element(id) {
    const document = global.document;
    return document ? document.getElementById(id) : null;
  }

  const escapeHtml = (value) => utils.escapeHtml(value);

  function instrumentationOn() {
    const config = global.CONFIG;
    return Boolean(config && config.features && config.features.instrumentation);
  }

  function visibleSections() {
    const all = Array.isArray(global.HELP_SECTIONS) ? global.HELP_SECTIONS : [];
    return instrumentationOn() ? all.slice() : all.filter((section) => section.id !== USAGE_STATS_SECTION);
  }

  function tocLinks() {
    const toc = element('helpToc');
    return toc ? Array.from(toc.querySelectorAll('.help-toc-item')) : [];
  }

  function setActive(id) {
    for (const link of tocLinks()) {
      if (link.dataset.section === id) link.classList.add('active');
      else link.classList.remove('active');
    }
  }

  // A section's top in the content's scroll coordinates, from the content area's own top edge. Measured
  // from the guide window's top, the header's height would count against every section, and a
  // section scrolled to the top would still count as below the line: the entry before it would be
  // marked.
  function sectionTop(section) {
    const content = element('helpContent');
    if (!content || typeof section.getBoundingClientRect !== 'function') return section.offsetTop || 0;
    return section.getBoundingClientRect().top - content.getBoundingClientRect().top + content.scrollTop;
  }

  function updateActiveSection() {
    const content = element('helpContent');
    if (!content) return;
    if (pinnedSection) {
      setActive(pinnedSection);
      return;
    }
    const sections = Array.from(content.querySelectorAll('.help-section'));
    if (sections.length === 0) return;
    const limit = content.scrollTop + SPY_OFFSET_PX;
    let active = sections[0];
    for (const section of sections) {
      if (sectionTop(section) <= limit) active = section;
    }
    setActive(active.dataset.section);
  }

  function scrollToSection(id) {
    const content = element('helpContent');
    const section = element(`help-${id}`);
    if (!content || !section) return;
    const top = content.scrollTop + section.getBoundingClientRect().top - content.getBoundingClientRect().top;
    if (typeof content.scrollTo === 'function') content.scrollTo({ top, behavior: 'smooth' });
    else content.scrollTop = top;
  }

  function renderHelp() {
    const toc = element('helpToc');
    const content = element('helpContent');
    if (!toc || !content) return;
    const sections = visibleSections();

    toc.innerHTML = sections.map((section) => {
      const id = escapeHtml(section.id);
      return `<a href="#help-${id}" class="help-toc-item" data-section="${id}">${escapeHtml(section.title)}</a>`;
    }).join('');

    // The section content is the guide's own authored HTML; only ids and titles are escaped.
    content.innerHTML = sections.map((section) => {
      const id = escapeHtml(section.id);
      return `<section id="help-${id}" class="help-section" data-section="${id}">`
        + `<h2>${escapeHtml(section.title)}</h2>${section.content || ''}</section>`;
    }).join('');

    if (instrumentationOn()) {
      const panel = element('usageStatsPanel');
      if (panel) {
        try {
          global.Instrumentation.renderStatsPanel(panel);
        } catch (error) {
          console.warn('Failed to render the usage statistics panel:', error);
        }
      }
    }

    for (const link of tocLinks()) {
      link.addEventListener('click', (event) => {
        event.preventDefault();
        pinnedSection = link.dataset.section;
        scrollToSection(link.dataset.section);
        setActive(link.dataset.section);
      });
    }

    if (!spyAttached) {
      content.addEventListener('scroll', updateActiveSection);
      // The reader's own scrolling (wheel, keys, the scroll bar) hands the mark back to the spy.
      const release = () => {
        pinnedSection = null;
      };
      for (const type of ['wheel', 'keydown', 'mousedown', 'touchstart']) {
        content.addEventListener(type, release, { passive: true });
      }
      spyAttached = true;
    }
    pinnedSection = null;
    updateActiveSection();
  }

  function openHelpViewer() {
    const viewer = element('helpViewer');
    if (!viewer) return;
    viewer.hidden = false;
    renderHelp();
    const content = element('helpContent');
    if (content) content.scrollTop = 0;
    const first = tocLinks()[0];
    if (first) setActive(first.dataset.section);
  }

  function closeHelpViewer() {
    const viewer = element('helpViewer');
    if (viewer) viewer.hidden = true;
  }

  app.helpViewer = { openHelpViewer, closeHelpViewer };
})(typeof window !== 'undefined' ? window : globalThis);
