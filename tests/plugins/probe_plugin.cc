// A plugin the plugin tests load, built once per behaviour (PROBE_MODE) and name (PROBE_NAME).
// When the configuration text is a file path, it appends one line per event to that file
// ("create <name>", "init <name>", "destroy <name>"), so the tests see what the manager did.

#include <cstdio>
#include <stdexcept>

#include "halvix.h"
#include "plugin.h"

#define PROBE_NORMAL 0
#define PROBE_CREATE_NULL 1
#define PROBE_CREATE_THROWS 2
#define PROBE_CREATE_THROWS_NET 3
#define PROBE_INIT_THROWS 4
#define PROBE_NO_DESTROY 5
#define PROBE_NAME_THROWS 6

namespace {

void logEvent(const char* log, const char* event) {
  if (log == nullptr || log[0] == '\0') return;
  if (FILE* out = std::fopen(log, "a")) {
    std::fprintf(out, "%s %s\n", event, PROBE_NAME);
    std::fclose(out);
  }
}

class Probe : public ostrel::Plugin {
 public:
  explicit Probe(const char* log) : _log(log) { logEvent(_log, "create"); }
  ~Probe() override { logEvent(_log, "destroy"); }

  const char* name() override {
    if (PROBE_MODE == PROBE_NAME_THROWS) throw std::runtime_error("no name today");
    return PROBE_NAME;
  }

  bool init() override {
    logEvent(_log, "init");
    if (PROBE_MODE == PROBE_INIT_THROWS) throw std::runtime_error("init refused");
    return true;
  }

 private:
  const char* _log;  // the manager's configuration text outlives its plugins in the tests
};

}  // namespace

extern "C" ostrel::Plugin* ostrel_plugin_create(ostrel::AuthBackend&, const char* configJson) {
  if (PROBE_MODE == PROBE_CREATE_NULL) return nullptr;
  if (PROBE_MODE == PROBE_CREATE_THROWS) throw std::runtime_error("create refused");
  if (PROBE_MODE == PROBE_CREATE_THROWS_NET) throw halvix::NetException("peer unreachable");
  return new Probe(configJson);
}

#if PROBE_MODE != PROBE_NO_DESTROY
extern "C" void ostrel_plugin_destroy(ostrel::Plugin* plugin) { delete plugin; }
#endif
