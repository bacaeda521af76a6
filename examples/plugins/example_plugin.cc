// An example plugin: it keeps the configuration text and the domain of the database it was
// given, and announces itself on standard error when it is initialised.
//
// Built as a shared object (libostrel_example_plugin.so). Copy it into the directory given to
// PluginManager::loadAll to have it loaded. A plugin uses only the declarations of plugin.h and
// the inline parts of the library's headers unless the host exports the library's symbols.

#include <iostream>
#include <string>

#include "plugin.h"

namespace {

class ExamplePlugin : public ostrel::Plugin {
 public:
  ExamplePlugin(ostrel::AuthBackend& backend, const char* configJson)
      : _domain(backend.getDomain()), _config(configJson != nullptr ? configJson : "") {}

  const char* name() override { return "example"; }

  bool init() override {
    std::cerr << "Example plugin ready for domain " << _domain << " (" << _config.size()
              << " bytes of configuration)" << std::endl;
    return true;
  }

 private:
  std::string _domain;
  std::string _config;
};

}  // namespace

extern "C" ostrel::Plugin* ostrel_plugin_create(ostrel::AuthBackend& backend, const char* configJson) {
  return new ExamplePlugin(backend, configJson);
}

extern "C" void ostrel_plugin_destroy(ostrel::Plugin* plugin) { delete plugin; }
