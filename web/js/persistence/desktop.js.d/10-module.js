// The desktop data backend: everything the page keeps in the library database "viewer.db" in the
// desktop program, reached only through the host bridge's SQL plugin and file-system plugin.
// It opens the database once per page, tells the backend it is initialised, moves older storage in
// once, and keeps the descriptions, comments and report files (`DesktopBackend`), the library
// configuration, the scan index and the import-job log. Publishes `_NotesDesktop`.
//
// One module written in several files, which the build joins in name order into the one script
// "js/persistence/desktop.js": this file's shared names, the small rules, the bridge, the statement
// packer, opening the database, the configuration, the one-time imports of older storage, report
// files, the scan index, the import jobs, the notes and the exports.

const internals = global._NotesInternals;
const DB = 'sqlite:viewer.db';
const LIBRARY_CONFIG_KEY = 'desktop_library_config';

const isPlainObject = internals.isPlainObject;
const isFunction = (value) => typeof value === 'function';
const isNonEmptyText = (value) => typeof value === 'string' && value.length > 0;
