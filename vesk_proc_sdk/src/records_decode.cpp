// Result records from JSON, through the shared record reader: an object whose
// members are looked up by name (unknown ones ignored), or an array holding
// them in declared order.
#include "vesk/core/json_decode.hpp"
#include "vesk/proc_sdk/records.hpp"

namespace vesk::proc_sdk {
namespace {

namespace json = boost::json;
using vesk::json::MemberSpec;
using vesk::json::MemberType;
using vesk::json::RecordReader;

// The flag is true for members read below with get_bool or get_int64 and false for those read
// through the optional_ getters. The two must stay in step, as must each type and its getter.
constexpr MemberSpec ok_members[] = {{"ok", MemberType::boolean, true}};
// Row order matters for the array form, where position alone tells the members apart: [true,0]
// means ok is true and cancelled is 0.
constexpr MemberSpec stop_members[] = {
    {"ok", MemberType::boolean, true},
    {"cancelled", MemberType::int64, true},
};
constexpr MemberSpec restart_members[] = {
    {"ok", MemberType::boolean, true},
    {"job_id", MemberType::int64, true},
};
// Since no member is required, {} decodes to a status with five empty fields.
constexpr MemberSpec status_members[] = {
    {"current_run_id", MemberType::int64, false},
    {"name", MemberType::string, false},
    {"pid", MemberType::int64, false},
    {"restarts", MemberType::int64, false},
    {"state", MemberType::string, false},
};

}  // namespace

// The unnamed tag only selects the overload, because C++ cannot overload on the return type alone.
// The record name is passed on to the reader, and a reader error is returned unchanged.
vesk::Result<ActionSetOutput> from_json(const json::value& v, JsonTag<ActionSetOutput>) {
    auto r = RecordReader::read(v, "ActionSetOutput", ok_members);
    if (!r)
        return r.error();
    return ActionSetOutput{r->get_bool("ok")};
}

vesk::Result<ServiceSetOutput> from_json(const json::value& v, JsonTag<ServiceSetOutput>) {
    auto r = RecordReader::read(v, "ServiceSetOutput", ok_members);
    if (!r)
        return r.error();
    return ServiceSetOutput{r->get_bool("ok")};
}

vesk::Result<ServiceStopOutput> from_json(const json::value& v, JsonTag<ServiceStopOutput>) {
    auto r = RecordReader::read(v, "ServiceStopOutput", stop_members);
    if (!r)
        return r.error();
    // The getters are reached only after the check above, when the required members are known to
    // have been read.
    return ServiceStopOutput{r->get_bool("ok"), r->get_int64("cancelled")};
}

vesk::Result<ServiceRestartOutput> from_json(const json::value& v, JsonTag<ServiceRestartOutput>) {
    auto r = RecordReader::read(v, "ServiceRestartOutput", restart_members);
    if (!r)
        return r.error();
    return ServiceRestartOutput{r->get_bool("ok"), r->get_int64("job_id")};
}

vesk::Result<ServiceStatusOutput> from_json(const json::value& v, JsonTag<ServiceStatusOutput>) {
    auto r = RecordReader::read(v, "ServiceStatusOutput", status_members);
    if (!r)
        return r.error();
    // The fields are filled by position and three of them are optional integers, so swapping two
    // of those would still compile and would mix up the values.
    return ServiceStatusOutput{r->optional_int64("current_run_id"), r->optional_string("name"),
                               r->optional_int64("pid"), r->optional_int64("restarts"),
                               r->optional_string("state")};
}

}  // namespace vesk::proc_sdk
