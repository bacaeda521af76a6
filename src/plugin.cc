#include "plugin.h"

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <iostream>

#include "halvix.h"

namespace ostrel {

KdcPlugin* g_KdcPlugin = nullptr;

namespace {

void* pluginOpen(const std::string& path) { return ::dlopen(path.c_str(), RTLD_NOW); }
void* pluginSym(void* handle, const char* name) { return ::dlsym(handle, name); }
void pluginClose(void* handle) { ::dlclose(handle); }
std::string pluginError() {
  const char* text = ::dlerror();
  return text == nullptr ? std::string() : std::string(text);
}

void report(const std::string& line) { std::cerr << line << std::endl; }

bool hasPluginName(const std::string& fileName) {
  const size_t ext = std::strlen(PLUGIN_EXT);
  return fileName.size() > ext && fileName.compare(fileName.size() - ext, ext, PLUGIN_EXT) == 0;
}

// Runs plugin code. A halvix::NetException or std::exception it throws is caught and its
// message copied into failure; the handler has finished with the exception object, which may
// belong to the plugin's code, before the caller can unload the plugin.
template <class Body>
bool runGuarded(Body body, std::string& failure) {
  try {
    body();
    return true;
  } catch (const halvix::NetException& e) {
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  return false;
}

// Destroys a plugin's object and unloads its shared object. Nothing the destroy function throws
// leaves here: this runs in the manager's destructor.
void unload(const std::string& name, PluginManager::LoadedPlugin& plugin) {
  std::string failure;
  if (plugin.destroy != nullptr && plugin.instance != nullptr) {
    try {
      if (!runGuarded([&] { plugin.destroy(plugin.instance); }, failure))
        report("Plugin destroy failed: " + name + ": " + failure);
    } catch (...) {
      report("Plugin destroy failed: " + name + ": unknown exception");
    }
  }
  if (plugin.handle != nullptr) pluginClose(plugin.handle);
  plugin = PluginManager::LoadedPlugin();
}

}  // namespace

int PluginManager::loadAll(const std::string& directory, AuthBackend& backend, const char* configJson) {
  // The directory is read with error codes: what the file system refuses is reported like a
  // plugin that fails to load, and never thrown at the host.
  std::error_code error;
  if (!std::filesystem::is_directory(directory, error)) {
    report("Plugin directory not found: " + directory);
    return 0;
  }
  int registered = 0;
  std::filesystem::directory_iterator entries(directory, error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const std::filesystem::directory_entry& entry = *entries;
    std::error_code entryError;
    if (entry.is_directory(entryError)) continue;
    const std::string fileName = entry.path().filename().string();
    if (!hasPluginName(fileName)) continue;

    const std::string path = std::filesystem::canonical(entry.path(), entryError).string();
    if (entryError) {
      report("Plugin load failed: " + entry.path().string() + ": " + entryError.message());
      continue;
    }
    void* handle = pluginOpen(path);
    if (handle == nullptr) {
      report("Plugin load failed: " + path + ": " + pluginError());
      continue;
    }
    auto create = reinterpret_cast<PluginCreateFn>(pluginSym(handle, "ostrel_plugin_create"));
    auto destroy = reinterpret_cast<PluginDestroyFn>(pluginSym(handle, "ostrel_plugin_destroy"));
    if (create == nullptr || destroy == nullptr) {
      report("Plugin missing symbols: " + fileName);
      pluginClose(handle);
      continue;
    }

    Plugin* instance = nullptr;
    std::string name;
    std::string failure;
    const bool failed = !runGuarded(
        [&] {
          instance = create(backend, configJson);
          if (instance == nullptr) return;
          const char* reported = instance->name();
          name = reported != nullptr ? reported : "";
        },
        failure);
    if (failed) {
      report("Plugin create failed: " + fileName + ": " + failure);
      // An object that was made before name() failed is not kept.
      if (instance != nullptr) {
        LoadedPlugin unnamed{handle, instance, destroy};
        unload(fileName, unnamed);
      } else {
        pluginClose(handle);
      }
      continue;
    }
    if (instance == nullptr) {
      pluginClose(handle);
      continue;
    }

    report("Plugin loaded: " + name + " (" + fileName + ")");
    LoadedPlugin loaded{handle, instance, destroy};
    auto [slot, fresh] = _Plugins.try_emplace(name, loaded);
    if (!fresh) {
      // The earlier plugin of that name would be unreachable from now on: it goes now.
      LoadedPlugin replaced = slot->second;
      slot->second = loaded;
      unload(name, replaced);
    }
    ++registered;
  }
  if (error) report("Plugin directory not readable: " + directory + ": " + error.message());
  return registered;
}

void PluginManager::initAll() {
  for (auto& [name, plugin] : _Plugins) {
    if (plugin.instance == nullptr) continue;
    std::string failure;
    auto* instance = plugin.instance;  // a structured binding cannot be captured before clang 16
    const bool failed = !runGuarded([&] { instance->init(); }, failure);
    if (failed) report("Plugin init failed: " + name + ": " + failure);
  }
}

PluginManager::~PluginManager() {
  for (auto& [name, plugin] : _Plugins) unload(name, plugin);
  _Plugins.clear();
}

}  // namespace ostrel
