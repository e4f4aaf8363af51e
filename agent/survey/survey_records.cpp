#include "agent/survey/survey_records.h"

namespace tarvelon::vlib::json {

namespace {

using Stats = agent::SurveyStatsT;
using Platform = agent::platformSurveyStats;
// Any record's coder writes, reads and describes the declared fields of the record it is given.
using Fields = Coder<agent::firewallStats>;

// Reads `key` into the group when it is one of the group's keys, creating the group first.
template <class Group>
bool decodeGroupField(Decoder& d, std::optional<Group>& group, std::string_view key, bool foldCase,
                      const std::string& owner) {
    if (group) return Fields::decodeField(d, *group, key, foldCase, owner);
    Group fresh;
    if (!Fields::decodeField(d, fresh, key, foldCase, owner)) return false;
    group = std::move(fresh);
    return true;
}

bool decodeStatsField(Decoder& d, Stats& v, std::string_view key, bool foldCase, const std::string& owner) {
    return Fields::decodeField(d, v, key, foldCase, owner) ||
           decodeGroupField(d, v.FirewallStats, key, foldCase, owner) ||
           decodeGroupField(d, v.SystemExtensionStats, key, foldCase, owner) ||
           decodeGroupField(d, v.MdeReadinessStats, key, foldCase, owner) ||
           Fields::decodeField(d, static_cast<Platform&>(v), key, foldCase, owner);
}

}  // namespace

void Coder<Stats>::encode(Encoder& e, const Stats& v) {
    e.beginObject();
    Fields::encodeFields(e, v);
    if (v.FirewallStats) Fields::encodeFields(e, *v.FirewallStats);
    if (v.SystemExtensionStats) Fields::encodeFields(e, *v.SystemExtensionStats);
    if (v.MdeReadinessStats) Fields::encodeFields(e, *v.MdeReadinessStats);
    Fields::encodeFields(e, static_cast<const Platform&>(v));
    e.endObject();
}

void Coder<Stats>::decode(Decoder& d, Stats& v) {
    if (d.peek() == Decoder::Token::null) return d.readNull();
    if (d.peek() != Decoder::Token::object) return d.mismatch(typeName());
    d.beginObject();
    const std::string owner = typeName();
    std::string key;
    while (!d.failed() && d.nextKey(key)) {
        if (!decodeStatsField(d, v, key, false, owner) && !decodeStatsField(d, v, key, true, owner)) d.skip();
    }
}

void Coder<Stats>::describe(std::string& out, const Stats& v) {
    out += '{';
    bool first = true;
    Fields::describeFields(out, v, first);
    if (v.FirewallStats) Fields::describeFields(out, *v.FirewallStats, first);
    if (v.SystemExtensionStats) Fields::describeFields(out, *v.SystemExtensionStats, first);
    if (v.MdeReadinessStats) Fields::describeFields(out, *v.MdeReadinessStats, first);
    Fields::describeFields(out, static_cast<const Platform&>(v), first);
    out += '}';
}

using Item = std::shared_ptr<launchitem::LaunchItem>;

void Coder<Item>::encode(Encoder& e, const Item& v) {
    if (!v) return e.writeNull();
    auto bytes = v->MarshalJSON();
    if (!bytes) {
        return e.fail(
            gostd::Error("json: error calling MarshalJSON for type " + typeName() + ": " + bytes.error().text(),
                         bytes.error().kind(), {bytes.error()}));
    }
    e.writeRaw(*bytes);
}

void Coder<Item>::decode(Decoder& d, Item& v) {
    if (d.peek() == Decoder::Token::null) {
        d.readNull();
        v.reset();
        return;
    }
    d.mismatch(typeName());
}

void Coder<Item>::describe(std::string& out, const Item& v) {
    if (!v) {
        out += "<nil>";
        return;
    }
    auto bytes = v->MarshalJSON();
    out += bytes ? *bytes : std::string("<nil>");
}

}  // namespace tarvelon::vlib::json

// The document's coder, instantiated here and, for reading, in survey_records_decode.cpp: each half
// instantiates the coders of every field the document holds, and one file for both costs more to
// compile than any other file of the agent.
template std::string tarvelon::vlib::json::Coder<tarvelon::agent::SurveyResultsT>::typeName();
template bool tarvelon::vlib::json::Coder<tarvelon::agent::SurveyResultsT>::isEmpty(
    const tarvelon::agent::SurveyResultsT&);
template void tarvelon::vlib::json::Coder<tarvelon::agent::SurveyResultsT>::encode(
    tarvelon::vlib::json::Encoder&, const tarvelon::agent::SurveyResultsT&);
template void tarvelon::vlib::json::Coder<tarvelon::agent::SurveyResultsT>::describe(
    std::string&, const tarvelon::agent::SurveyResultsT&);
