// Signed module stores for tests and the demo: module images in the simulated reader's format,
// signed with a store key whose certificate the simulator's test authority issued, packed with
// their version.xml, key file, description pages and scripts into a module-store transfer file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

using StoreBytes = std::vector<std::uint8_t>;

struct TestStoreModule {
    std::uint32_t id = 0x01000010;
    std::uint32_t variant = 0;
    std::uint32_t version = 0x12;  // major in the high nibble, minor in the low one
    std::uint32_t revision = 1;
    std::string description = "MODULE";
    std::uint32_t codeSize = 4096;
    std::string group = "apps";
    std::string fname;
    bool force = false;
    bool exclusive = false;
    std::string descFile;  // an HTML entry of the store
    bool signedByStranger = false;  // signed with a key the store's certificate does not name
    bool damagedSignature = false;
};

struct TestStoreGroup {
    std::string id;
    std::string description;
    int variant = 0;
    std::string descFile;
};

struct TestStoreTemplate {
    std::string id;
    std::string description;
    // (module id, variant, fname)
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string>> modules;
};

struct TestModuleStore {
    std::string version = "1.0.0";
    std::string requiresSu = "1.0.0";
    std::string hwString = "TRX";
    std::uint32_t structId = 3;
    int missingModWarning = -1;  // -1: the element is left out
    std::string callbackHandler;
    std::vector<TestStoreGroup> groups = {{"apps", "Anwendungen", 0, ""}};
    std::vector<TestStoreTemplate> templates;
    std::vector<TestStoreModule> modules;
    // Extra entries (description pages, scripts): name and content.
    std::map<std::string, std::string> entries;
    // Store scripts by element name ("script_init", ...): entry names.
    std::map<std::string, std::string> scripts;
    bool keyByStranger = false;  // a key certificate the reader's authority did not issue
};

// The module image of a module (the reader's format), and its signature.
StoreBytes MakeModuleImage(const TestStoreModule& module);
StoreBytes SignModuleImage(const StoreBytes& image, bool byStranger = false);
// The store key's certificate (the key file of every store made here).
StoreBytes StoreKeyCertificate(bool byStranger = false);
// The version.xml document of the store.
std::string MakeStoreVersionXml(const TestModuleStore& store);
// The whole transfer file.
std::string MakeModuleStoreFile(const TestModuleStore& store);
// Writes it to a Linux path; false when it cannot be written.
bool WriteModuleStoreFile(const TestModuleStore& store, const std::string& linuxPath);

// The modules the simulated vinta (a) leaves the factory with (SECODER 2 and DISPLAY 3), as store
// modules of the group "system", so that a store holding them warns of no missing module.
std::vector<TestStoreModule> FactoryModules();

}  // namespace testing_support
