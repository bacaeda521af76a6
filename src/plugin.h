#pragma once
// Plugins: shared objects loaded from one directory, each creating one object that implements
// Plugin, handed the database backend and a configuration text when it is created.
//
// A plugin exports, unmangled, the two entry points declared below: ostrel_plugin_create makes
// the plugin object (it may return null or throw) and ostrel_plugin_destroy frees an object its
// own create function made. The manager calls only name() and init() on the object, through
// slots 2 and 3 of its virtual table (the virtual destructor takes slots 0 and 1); the order of
// the declarations in Plugin is therefore frozen, as plugins built earlier depend on it.
//
// PluginManager has no lock: loadAll, initAll and the destructor run on one thread. Messages go
// to standard error, one line each, prefixed "Plugin ".

#include <map>
#include <string>

#include "backend.h"

namespace ostrel {

// File name extension of plugins.
inline constexpr char PLUGIN_EXT[] = ".so";

// The interface a plugin object implements.
class Plugin {
 public:
  virtual ~Plugin() = default;
  // The name the plugin is registered under; the manager copies it at once.
  virtual const char* name() = 0;
  // Called by PluginManager::initAll; the result is not used.
  virtual bool init() { return true; }
};

using PluginCreateFn = Plugin* (*)(AuthBackend& backend, const char* configJson);
using PluginDestroyFn = void (*)(Plugin* plugin);

// Published for Kerberos plugins; nothing in the library reads or sets them.
class KdcPlugin;
extern KdcPlugin* g_KdcPlugin;
inline constexpr int KDC_ETYPE_AES128_CTS_HMAC_SHA1 = 17;
inline constexpr int KDC_ETYPE_AES256_CTS_HMAC_SHA1 = 18;

// Loads the plugins of a directory, keeps them by name, initialises them in name order and
// destroys and unloads them when it is destroyed. Every registered plugin's object lives, and
// its shared object stays loaded, until the manager ends or a plugin reporting the same name
// replaces it; the replaced plugin is destroyed and unloaded at that moment.
class PluginManager {
 public:
  struct LoadedPlugin {
    void* handle = nullptr;           // dlopen handle
    Plugin* instance = nullptr;       // made by the plugin's create function
    PluginDestroyFn destroy = nullptr;
  };

  PluginManager() = default;
  PluginManager(const PluginManager&) = delete;
  PluginManager& operator=(const PluginManager&) = delete;
  ~PluginManager();

  // Tries every file of directory (not its sub-directories) whose name ends in PLUGIN_EXT and
  // is longer than it; returns how many plugins this call registered. A file that cannot be
  // loaded, lacks an entry point, or whose create function fails is reported and skipped (a
  // create that returns null silently). A missing directory is reported and yields 0. Errors
  // of the directory walk itself are thrown as std::filesystem errors.
  int loadAll(const std::string& directory, AuthBackend& backend, const char* configJson);
  // Calls init on every plugin in ascending name order; a failing init is reported and the
  // others still run.
  void initAll();
  const std::map<std::string, LoadedPlugin>& plugins() const { return _Plugins; }

 private:
  std::map<std::string, LoadedPlugin> _Plugins;
};

}  // namespace ostrel

// The entry points every plugin defines with exactly these names.
extern "C" {
ostrel::Plugin* ostrel_plugin_create(ostrel::AuthBackend& backend, const char* configJson);
void ostrel_plugin_destroy(ostrel::Plugin* plugin);
}
