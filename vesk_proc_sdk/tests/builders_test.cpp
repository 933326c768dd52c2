/*
 * Builds service definitions through ServiceBuilder and compares the JSON text of the result.
 * Because whole texts are compared, the tests pin the member order and the absence of unset
 * members as well as the values.
 */
#include "vesk/proc_sdk/builders.hpp"

#include <gtest/gtest.h>

namespace vesk::proc_sdk {
namespace {

ActionSpec action(std::string name) {
    ActionSpec a;
    a.name = std::move(name);
    // Reads a.name, because the parameter has already been moved from.
    a.script = "run " + a.name;
    return a;
}

TEST(ServiceBuilderTest, BareServiceHasOnlyItsName) {
    ServiceDefinition d = ServiceBuilder("ctx", "svc").build();
    EXPECT_EQ(to_json_text(d.config.service), R"({"name":"svc"})");
    EXPECT_EQ(to_json_text(d.config), R"({"context_name":"ctx","service":{"name":"svc"}})");
    EXPECT_TRUE(d.actions.empty());
}

// Setting a value to an empty string, an empty list or false has the same effect as not setting
// it. The two empty lists do not leave an empty "dependencies" object behind either.
TEST(ServiceBuilderTest, EmptyValuesAreLeftOut) {
    ServiceBuilder b("ctx", "svc");
    b.description("").status("").service_class("").after({}).requires_services({}).critical(false);
    EXPECT_EQ(to_json_text(std::move(b).build().config.service), R"({"name":"svc"})");
}

TEST(ServiceBuilderTest, EveryValueLandsInItsMember) {
    ServiceBuilder b("core", "svc");
    b.description("d")
        .status("start")
        .service_class("user")
        .after({"net"})
        .requires_services({"db", "fs"})
        .critical(true)
        .action(action("first"))
        .action(action("second"));
    ServiceDefinition d = std::move(b).build();
    // The service lists its actions by name only, in the order added; the full specs travel
    // separately in d.actions.
    EXPECT_EQ(to_json_text(d.config),
              R"({"context_name":"core","service":{"actions":["first","second"],"class":"user",)"
              R"("critical":true,"dependencies":{"after":["net"],"requires":["db","fs"]},)"
              R"("description":"d","name":"svc","status":"start"}})");
    ASSERT_EQ(d.actions.size(), 2u);
    EXPECT_EQ(d.actions[0].name, "first");
    EXPECT_EQ(d.actions[1].script, "run second");
}

// One list given is enough to create the "dependencies" object, and the other list then stays out
// of it.
TEST(ServiceBuilderTest, DependenciesHoldOnlyTheListsGiven) {
    ServiceBuilder after_only("c", "s");
    after_only.after({"a"});
    EXPECT_EQ(to_json_text(std::move(after_only).build().config.service),
              R"({"dependencies":{"after":["a"]},"name":"s"})");
    ServiceBuilder requires_only("c", "s");
    requires_only.requires_services({"r"});
    EXPECT_EQ(to_json_text(std::move(requires_only).build().config.service),
              R"({"dependencies":{"requires":["r"]},"name":"s"})");
}

}  // namespace
}  // namespace vesk::proc_sdk
