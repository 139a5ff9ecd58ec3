// The library view (app.library): the "Studies" table and its panels (the view), and around it
// the library folder controls and the import displays. One module written in two files, joined in
// name order into the one script "js/app/library.js" when the page is packed.

const app = (global.KorvaleApp = global.KorvaleApp || {});
const state = app.state;
const dom = app.dom;

const isFunction = (value) => typeof value === 'function';
const isDesktop = () => Boolean(global.CONFIG) && global.CONFIG.deploymentMode === 'desktop';
const isManaged = () => isDesktop() && state.managedLibrary === true;
