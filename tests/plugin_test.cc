// The plugin manager on real shared objects: the example plugin and probes that each behave in
// one way (see plugins/probe_plugin.cc). Probes append their create, init and destroy events to
// the file named by the configuration text, so the tests see what the manager did and when.

#include "plugin.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "entity_test_support.h"

using namespace ostrel;
using namespace ostrel::testing_support;

namespace {

namespace fs = std::filesystem;

// Fixture giving each test a temporary database with a plugin folder and an event log beside it;
// dir_ and log_ are built from db_ in their initialisers, so db_ must stay declared above them,
// since members are initialised in declaration order.
class PluginTest : public ::testing::Test {
 protected:
  // Made up front because some tests copy or write files straight into dir_ without going through
  // install.
  PluginTest() { fs::create_directories(dir_); }

  // Copies a probe into a plugin folder under a file name of the test's choosing; a copy is a
  // file of its own, loaded apart from other copies. Returns its canonical path.
  std::string install(const std::string& probe, const std::string& fileName, const std::string& dir) {
    fs::create_directories(dir);
    fs::path to = fs::path(dir) / fileName;
    // Probes are built as probe_<probe>.so; overwriting lets a case reuse a file name already
    // present in its folder.
    fs::copy_file(fs::path(OSTREL_PROBE_DIR) / ("probe_" + probe + ".so"), to, fs::copy_options::overwrite_existing);
    // Canonical, so the path matches what dladdr reports and what isLoaded asks the loader about.
    return fs::canonical(to).string();
  }
  std::string install(const std::string& probe, const std::string& fileName) { return install(probe, fileName, dir_); }

  // Returns an empty list when the log does not exist, so removing log_ before a step leaves only
  // the events that step causes.
  std::vector<std::string> events() {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  int load(PluginManager& manager, const std::string& dir, std::string* err = nullptr) {
    int count = 0;
    // The log path is passed as the configuration text, which is how probes learn where to write
    // their events; err receives what stderrOf returns for the call.
    std::string out = stderrOf([&] { count = manager.loadAll(dir, db_.backend(), log_.c_str()); });
    if (err != nullptr) *err = out;
    return count;
  }

  TempDatabase db_;
  const std::string dir_ = db_.sibling("plugins");
  const std::string log_ = db_.sibling("events.log");
};

// Whether the shared object at path is still loaded in the process.
bool isLoaded(const std::string& path) {
  // RTLD_NOLOAD only looks up an object already in the process and never loads one.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

using Events = std::vector<std::string>;

TEST_F(PluginTest, MissingDirectoryIsReportedAndLoadsNothing) {
  PluginManager manager;
  std::string err;
  EXPECT_EQ(load(manager, db_.sibling("nowhere"), &err), 0);
  EXPECT_EQ(err, "Plugin directory not found: " + db_.sibling("nowhere") + "\n");
  EXPECT_TRUE(manager.plugins().empty());
}

TEST_F(PluginTest, OnlyFilesNamedLongerThanTheExtensionAndEndingInItAreTried) {
  struct Case {
    const char* fileName;
    bool tried;
  };
  // ".so" is not longer than the extension, the suffix match is case-sensitive, and "alpha.so.1"
  // does not end in it.
  const Case cases[] = {
      {".so", false}, {"a.so", true}, {"alpha.so", true}, {"alpha.so.1", false},
      {"ALPHA.SO", false}, {"alpha.So", false}, {"alpha", false},
  };
  for (const Case& c : cases) {
    // One folder per case, so each manager sees only that case's file.
    const std::string dir = db_.sibling(std::string("names-") + c.fileName);
    install("alpha", c.fileName, dir);
    PluginManager manager;
    EXPECT_EQ(load(manager, dir), c.tried ? 1 : 0) << c.fileName;
  }
  // A folder whose name ends in the extension is not entered.
  const std::string dir = db_.sibling("names-folder");
  // A directory named inner.so holding a real plugin.
  install("alpha", "alpha.so", dir + "/inner.so");
  PluginManager manager;
  EXPECT_EQ(load(manager, dir), 0);
}

TEST_F(PluginTest, ExamplePluginLoadsInitialisesAndUnloads) {
  // The example plugin is copied directly rather than through install; it writes no events.
  fs::copy_file(OSTREL_EXAMPLE_PLUGIN, fs::path(dir_) / "example.so");
  const std::string path = fs::canonical(fs::path(dir_) / "example.so").string();
  {
    PluginManager manager;
    std::string err;
    EXPECT_EQ(load(manager, dir_, &err), 1);
    EXPECT_EQ(err, "Plugin loaded: example (example.so)\n");
    ASSERT_EQ(manager.plugins().size(), 1u);
    const PluginManager::LoadedPlugin& loaded = manager.plugins().at("example");
    EXPECT_NE(loaded.handle, nullptr);
    EXPECT_NE(loaded.instance, nullptr);
    EXPECT_NE(loaded.destroy, nullptr);
    EXPECT_TRUE(isLoaded(path));
    EXPECT_EQ(stderrOf([&] { manager.initAll(); }),
              "Example plugin ready for domain example.org (" + std::to_string(log_.size()) + " bytes of configuration)\n");
  }
  // The manager's destructor unloaded the object when the scope ended.
  EXPECT_FALSE(isLoaded(path));
}

TEST_F(PluginTest, FailingPluginsAreReportedSkippedAndUnloaded) {
  struct Case {
    const char* probe;
    const char* fileName;
    std::string message;  // after the file name
    Events events;
  };
  // The null probe's create returns null with no message; nodestroy logs no create, so it is
  // refused before create is called; namethrows is created, and after name() throws its instance
  // is destroyed.
  const Case cases[] = {
      {"null", "null.so", "", {}},
      {"throws", "throws.so", "Plugin create failed: throws.so: create refused\n", {}},
      {"netthrows", "netthrows.so", "Plugin create failed: netthrows.so: peer unreachable\n", {}},
      {"nodestroy", "nodestroy.so", "Plugin missing symbols: nodestroy.so\n", {}},
      {"namethrows", "namethrows.so", "Plugin create failed: namethrows.so: no name today\n",
       {"create namethrows", "destroy namethrows"}},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty log, so its expected events are its own.
    fs::remove(log_);
    const std::string dir = db_.sibling(std::string("failing-") + c.probe);
    const std::string path = install(c.probe, c.fileName, dir);
    PluginManager manager;
    std::string err;
    EXPECT_EQ(load(manager, dir, &err), 0) << c.probe;
    EXPECT_EQ(err, c.message) << c.probe;
    EXPECT_TRUE(manager.plugins().empty()) << c.probe;
    EXPECT_FALSE(isLoaded(path)) << c.probe << ": handle left open";
    EXPECT_EQ(events(), c.events) << c.probe;
  }
}

TEST_F(PluginTest, FileThatIsNotASharedObjectIsReportedWithTheLoadersError) {
  // Written directly, so it is a file that cannot be loaded; alpha beside it still loads, giving a
  // count of 1.
  std::ofstream(fs::path(dir_) / "junk.so") << "not an ELF file";
  install("alpha", "alpha.so");
  PluginManager manager;
  std::string err;
  EXPECT_EQ(load(manager, dir_, &err), 1);
  const std::string prefix = "Plugin load failed: " + fs::canonical(fs::path(dir_) / "junk.so").string() + ": ";
  const size_t at = err.find(prefix);
  ASSERT_NE(at, std::string::npos) << err;
  // The loader's error text must sit between the prefix and the end of the line.
  EXPECT_GT(err.find('\n', at), at + prefix.size()) << "the loader's error text is missing";
  EXPECT_NE(err.find("Plugin loaded: alpha (alpha.so)\n"), std::string::npos) << err;
}

TEST_F(PluginTest, PluginsInitialiseAndGoInNameOrderAndAFailingInitStopsNoOther) {
  // File names in the opposite order of the plugin names.
  install("alpha", "zz.so");
  install("beta", "mm.so");  // its init throws
  install("gamma", "aa.so");
  {
    PluginManager manager;
    EXPECT_EQ(load(manager, dir_), 3);
    // Drops the create events, leaving only init events to compare.
    fs::remove(log_);
    EXPECT_EQ(stderrOf([&] { manager.initAll(); }), "Plugin init failed: beta: init refused\n");
    EXPECT_EQ(events(), (Events{"init alpha", "init beta", "init gamma"}));
    EXPECT_EQ(manager.plugins().size(), 3u) << "a failed init stays registered";
    // Cleared again so the log holds only the destroy events from the manager's destructor.
    fs::remove(log_);
  }
  EXPECT_EQ(events(), (Events{"destroy alpha", "destroy beta", "destroy gamma"}));
}

TEST_F(PluginTest, LoadAllCountsThePluginsOfThisCallOnly) {
  PluginManager manager;
  install("alpha", "alpha.so");
  install("gamma", "gamma.so");
  EXPECT_EQ(load(manager, dir_), 2);
  install("beta", "beta.so", db_.sibling("more"));
  // The second call counts only beta, although the manager now holds three plugins.
  EXPECT_EQ(load(manager, db_.sibling("more")), 1);
  EXPECT_EQ(manager.plugins().size(), 3u);
}

TEST_F(PluginTest, PluginReportingARegisteredNameReplacesItAndTheEarlierOneIsUnloadedAtOnce) {
  const std::string first = install("alpha", "alpha.so", db_.sibling("first"));
  const std::string second = install("alpha", "alpha.so", db_.sibling("second"));
  {
    PluginManager manager;
    EXPECT_EQ(load(manager, db_.sibling("first")), 1);
    EXPECT_EQ(load(manager, db_.sibling("second")), 1) << "a replacement counts";
    // The second copy is created before the first is destroyed.
    EXPECT_EQ(events(), (Events{"create alpha", "create alpha", "destroy alpha"}));
    EXPECT_FALSE(isLoaded(first));
    EXPECT_TRUE(isLoaded(second));
    ASSERT_EQ(manager.plugins().size(), 1u);
    Dl_info info;
    // dladdr names the file that holds the kept entry's destroy function, proving the entry came
    // from the second folder.
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(manager.plugins().at("alpha").destroy), &info), 0);
    EXPECT_EQ(fs::canonical(info.dli_fname).string(), second);
  }
  // The fourth event is the second copy's destroy when the manager went away.
  EXPECT_EQ(events().size(), 4u);
  EXPECT_FALSE(isLoaded(second));

  // Two files of one folder with the same name: the walk order decides which one stays.
  const std::string a = install("gamma", "a.so", db_.sibling("twice"));
  const std::string b = install("gamma", "b.so", db_.sibling("twice"));
  fs::remove(log_);
  {
    PluginManager manager;
    EXPECT_EQ(load(manager, db_.sibling("twice")), 2);
    EXPECT_EQ(events(), (Events{"create gamma", "create gamma", "destroy gamma"}));
    // Exactly one of the two files is still loaded.
    EXPECT_NE(isLoaded(a), isLoaded(b));
  }
  EXPECT_FALSE(isLoaded(a) || isLoaded(b));
}

TEST_F(PluginTest, NameAndInitKeepTheirVirtualTableSlots) {
  // Plugins built against an earlier header call through these slots: 0 and 1 belong to the
  // destructor, 2 is name and 3 is init.
  install("alpha", "alpha.so");
  PluginManager manager;
  ASSERT_EQ(load(manager, dir_), 1);
  Plugin* plugin = manager.plugins().at("alpha").instance;
  // The object's first word is taken as its virtual table pointer, and each slot is called as a
  // plain function with the object as first argument, as the platform's C++ ABI passes this.
  void** vtable = *reinterpret_cast<void***>(plugin);
  auto name = reinterpret_cast<const char* (*)(Plugin*)>(vtable[2]);
  EXPECT_STREQ(name(plugin), "alpha");
  fs::remove(log_);
  auto init = reinterpret_cast<bool (*)(Plugin*)>(vtable[3]);
  EXPECT_TRUE(init(plugin));
  EXPECT_EQ(events(), Events{"init alpha"});
}

TEST(PluginHeaderTest, PublishedConstants) {
  // These pin the header's published values, so a change there fails here.
  EXPECT_STREQ(PLUGIN_EXT, ".so");
  EXPECT_EQ(KDC_ETYPE_AES128_CTS_HMAC_SHA1, 17);
  EXPECT_EQ(KDC_ETYPE_AES256_CTS_HMAC_SHA1, 18);
  EXPECT_EQ(g_KdcPlugin, nullptr);
}

}  // namespace
