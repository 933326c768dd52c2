/*
 * Collects a service's settings through chained setters and turns them into one ServiceDefinition.
 * Setting a text, list or flag again replaces the earlier value, while action() appends. build()
 * moves the collected members out, which is why it takes an rvalue builder. Empty texts and lists
 * become absent optionals on the way.
 */
#include "vesk/proc_sdk/builders.hpp"

#include <optional>
#include <utility>

namespace vesk::proc_sdk {
namespace {

template <class T>
std::optional<T> unless_empty(T value) {
    if (value.empty())
        return std::nullopt;
    return value;
}

}  // namespace

ServiceBuilder::ServiceBuilder(std::string context_name, std::string service_name)
    : context_name_(std::move(context_name)), service_name_(std::move(service_name)) {}

ServiceBuilder& ServiceBuilder::description(std::string text) {
    description_ = std::move(text);
    return *this;
}

ServiceBuilder& ServiceBuilder::status(std::string text) {
    status_ = std::move(text);
    return *this;
}

ServiceBuilder& ServiceBuilder::service_class(std::string text) {
    class_ = std::move(text);
    return *this;
}

ServiceBuilder& ServiceBuilder::after(std::vector<std::string> services) {
    after_ = std::move(services);
    return *this;
}

ServiceBuilder& ServiceBuilder::requires_services(std::vector<std::string> services) {
    requires_ = std::move(services);
    return *this;
}

ServiceBuilder& ServiceBuilder::critical(bool value) {
    critical_ = value;
    return *this;
}

ServiceBuilder& ServiceBuilder::action(ActionSpec spec) {
    // The name is copied before the next line moves the spec away; in the other order a moved-from
    // name would be stored. Duplicate names are kept in both lists.
    action_names_.push_back(spec.name);
    actions_.push_back(std::move(spec));
    return *this;
}

ServiceDefinition ServiceBuilder::build() && {
    ServiceSpec spec;
    spec.name = std::move(service_name_);
    spec.description = unless_empty(std::move(description_));
    spec.status = unless_empty(std::move(status_));
    spec.class_ = unless_empty(std::move(class_));
    spec.actions = unless_empty(std::move(action_names_));
    // critical(false) and no call at all give the same definition, with the member absent.
    if (critical_)
        spec.critical = true;
    // With after_ = {"db"} and requires_ empty, dependencies holds only `after`; with both empty,
    // dependencies itself stays absent.
    if (!after_.empty() || !requires_.empty()) {
        ServiceDependencies deps;
        deps.after = unless_empty(std::move(after_));
        deps.requires_ = unless_empty(std::move(requires_));
        spec.dependencies = std::move(deps);
    }
    return ServiceDefinition{ServiceConfig{std::move(context_name_), std::move(spec)},
                             std::move(actions_)};
}

}  // namespace vesk::proc_sdk
