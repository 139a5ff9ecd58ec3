#pragma once

class GtkShell;
class PluginRouter;

// The plugins every build of the shell has (event, fs, path, dialog, updater, process, app, window),
// registered in the router's one table as the configuration's plugins are. Main thread, at start-up;
// the handlers hold the shell, which outlives the router.
void add_builtin_plugins(PluginRouter& router, GtkShell& shell);
