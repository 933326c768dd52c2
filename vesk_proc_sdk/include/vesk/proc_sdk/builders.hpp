#pragma once
// ServiceBuilder assembles one service definition together with the actions it
// runs. Empty texts and lists mean "leave the member out".
#include "vesk/proc_sdk/records.hpp"

#include <string>
#include <vector>

namespace vesk::proc_sdk {

// What the manager is told about one service: its configuration and the
// definitions of the actions it names, in the order they were added.
struct ServiceDefinition {
    ServiceConfig config;
    std::vector<ActionSpec> actions;
};

class ServiceBuilder {
  public:
    ServiceBuilder(std::string context_name, std::string service_name);

    ServiceBuilder& description(std::string text);
    ServiceBuilder& status(std::string text);
    ServiceBuilder& service_class(std::string text);
    ServiceBuilder& after(std::vector<std::string> services);
    ServiceBuilder& requires_services(std::vector<std::string> services);
    ServiceBuilder& critical(bool value);
    // Adds the action's name to the service's actions and keeps its definition.
    ServiceBuilder& action(ActionSpec spec);

    ServiceDefinition build() &&;

  private:
    std::string context_name_;
    std::string service_name_;
    std::string description_;
    std::string status_;
    std::string class_;
    std::vector<std::string> action_names_;
    std::vector<ActionSpec> actions_;
    std::vector<std::string> after_;
    std::vector<std::string> requires_;
    bool critical_ = false;
};

}  // namespace vesk::proc_sdk
