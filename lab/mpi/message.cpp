/*
 * Encodes and decodes the messages the ranks exchange, and the batches of records carried inside
 * their texts. A Message becomes a flat byte buffer: an int32 op, an int32 node, each fixed value
 * as an int64, a uint32 count of texts, then each text as a uint32 length and its bytes. decode
 * checks each length before reading the bytes it covers. Accept stamps, drop records and hold
 * records are packed into one text as back-to-back fixed fields with short length-prefixed
 * strings, a slice at a time chosen by from and count. The holder's account and the rule set
 * travel as JSON, and decodeRules also checks every name and address before they can reach an nft
 * script.
 */
#include "mpi/message.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <nlohmann/json.hpp>

namespace palaver::lab::mpi {

namespace {

// Appends the raw bytes of value in the host's own byte order; memcpy avoids alignment and
// aliasing trouble for any trivially copyable T.
template <typename T>
void put(std::vector<char>& out, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

// Reads sizeof(T) bytes at `at` and moves past them; it checks nothing, so every caller must first
// make sure that many bytes remain.
template <typename T>
T take(const char* data, std::size_t& at) {
    T value;
    std::memcpy(&value, data + at, sizeof(T));
    at += sizeof(T);
    return value;
}

}  // namespace

std::vector<char> encode(const Message& m) {
    std::vector<char> out;
    // Reserves HeaderBytes plus 4 length bytes and the bytes of each text, e.g. texts "ab" and ""
    // add 4+2+4+0 = 10.
    std::size_t size = HeaderBytes;
    for (const std::string& t : m.texts) size += 4 + t.size();
    out.reserve(size);
    // The field order here is the order decode reads them in, so a change on one side needs the
    // same change on the other.
    put(out, static_cast<int32_t>(m.op));
    put(out, m.node);
    for (int64_t v : m.values) put(out, v);
    put(out, static_cast<uint32_t>(m.texts.size()));
    for (const std::string& t : m.texts) {
        put(out, static_cast<uint32_t>(t.size()));
        out.insert(out.end(), t.begin(), t.end());
    }
    return out;
}

std::optional<Message> decode(const char* data, std::size_t size, std::string& error) {
    // Once size reaches HeaderBytes, decode reads the fields up to the text count without further
    // bounds checks.
    if (size < HeaderBytes) {
        error = "message of " + std::to_string(size) + " bytes is shorter than its header";
        return std::nullopt;
    }
    if (size > MaxMessageBytes) {
        error = "message of " + std::to_string(size) + " bytes is longer than the bound";
        return std::nullopt;
    }
    std::size_t at = 0;
    Message m;
    const auto op = take<int32_t>(data, at);
    // The op must fall between Start and LastOp, so an unknown value never becomes an Op.
    if (op < static_cast<int32_t>(Op::Start) || op > static_cast<int32_t>(LastOp)) {
        error = "unknown operation " + std::to_string(op);
        return std::nullopt;
    }
    m.op = static_cast<Op>(op);
    m.node = take<int32_t>(data, at);
    if (m.node < 0) {
        error = "negative node index " + std::to_string(m.node);
        return std::nullopt;
    }
    for (int64_t& v : m.values) v = take<int64_t>(data, at);
    const auto count = take<uint32_t>(data, at);
    // Refuses a large count before any string is read.
    if (count > MaxTexts) {
        error = std::to_string(count) + " strings, more than " + std::to_string(MaxTexts);
        return std::nullopt;
    }
    for (uint32_t k = 0; k < count; ++k) {
        // Compares the bytes that remain instead of adding 4 to at, so the test cannot wrap
        // around.
        if (size - at < 4) {
            error = "string " + std::to_string(k) + " has no length (message cut short)";
            return std::nullopt;
        }
        const auto length = take<uint32_t>(data, at);
        // With size 20, at 12 and length 9, only 8 bytes remain, so the string is refused instead
        // of read past the end.
        if (length > size - at) {
            error = "string " + std::to_string(k) + " of " + std::to_string(length) + " bytes runs past the message";
            return std::nullopt;
        }
        m.texts.emplace_back(data + at, length);
        at += length;
    }
    // Leftover bytes are an error, so a message must be consumed exactly; encode never leaves any.
    if (at != size) {
        error = std::to_string(size - at) + " bytes after the last string";
        return std::nullopt;
    }
    return m;
}

namespace {
// ms, node, life, sequence, ttl, the originator's length.
constexpr std::size_t StampHeader = 8 + 8 + 4 + 4 + 4 + 4;
// The longest originator kept in a stamp and the longest text kept in a drop record: longer ones
// are cut on encode and refused on decode.
constexpr std::size_t MaxOriginator = 64;
}  // namespace

// Packs the stamps from index `from`, at most count of them, stopping at the end of stamps; a
// `from` past the end gives an empty string. Each stamp takes 32 fixed bytes plus its originator,
// e.g. 34 bytes for originator "n3".
std::string encodeAccepts(const std::vector<AcceptStamp>& stamps, std::size_t from, std::size_t count) {
    std::vector<char> out;
    for (std::size_t k = from; k < stamps.size() && k - from < count; ++k) {
        const AcceptStamp& a = stamps[k];
        const std::string originator = a.originator.substr(0, MaxOriginator);
        put(out, a.ms);
        // The node goes as a uint64, so the width of size_t on either rank does not change the
        // layout.
        put(out, static_cast<uint64_t>(a.node));
        put(out, static_cast<int32_t>(a.life));
        put(out, a.sequence);
        put(out, a.ttl);
        put(out, static_cast<uint32_t>(originator.size()));
        out.insert(out.end(), originator.begin(), originator.end());
    }
    return std::string(out.begin(), out.end());
}

// Appends to out without clearing it, so several batches can be added to one vector; on failure
// the stamps already decoded stay in out.
bool decodeAccepts(const std::string& text, std::vector<AcceptStamp>& out, std::string& error) {
    const char* data = text.data();
    std::size_t at = 0;
    while (at < text.size()) {
        if (text.size() - at < StampHeader) {
            error = "a stamp cut short at byte " + std::to_string(at);
            return false;
        }
        AcceptStamp a;
        a.ms = take<int64_t>(data, at);
        a.node = static_cast<std::size_t>(take<uint64_t>(data, at));
        a.life = take<int32_t>(data, at);
        a.sequence = take<int32_t>(data, at);
        a.ttl = take<int32_t>(data, at);
        const auto length = take<uint32_t>(data, at);
        // An originator over 64 bytes is refused even when the text holds it, matching the cut
        // made by encodeAccepts.
        if (length > MaxOriginator || length > text.size() - at) {
            error = "a stamp's originator of " + std::to_string(length) + " bytes at byte " + std::to_string(at) +
                    " is past its bound or the text";
            return false;
        }
        a.originator.assign(data + at, length);
        at += length;
        out.push_back(std::move(a));
    }
    return true;
}

namespace {

// Cuts at MaxOriginator, so a rule name or IP text longer than 64 bytes is sent shortened.
void putText(std::vector<char>& out, const std::string& text) {
    const std::string bounded = text.substr(0, MaxOriginator);
    put(out, static_cast<uint32_t>(bounded.size()));
    out.insert(out.end(), bounded.begin(), bounded.end());
}

// Checks for the 4 length bytes first, then that the length fits both the bound and the text,
// before copying anything.
bool takeText(const std::string& text, std::size_t& at, std::string& out, std::string& error) {
    if (text.size() - at < 4) {
        error = "a record cut short at byte " + std::to_string(at);
        return false;
    }
    const auto length = take<uint32_t>(text.data(), at);
    if (length > MaxOriginator || length > text.size() - at) {
        error = "a record's text of " + std::to_string(length) + " bytes at byte " + std::to_string(at) +
                " is past its bound or the text";
        return false;
    }
    out.assign(text.data() + at, length);
    at += length;
    return true;
}

// ms, the ports, ttl, sequence, udp, type, has a sequence.
constexpr std::size_t DropFixed = 8 + 4 + 4 + 4 + 4 + 1 + 1 + 1;

// One to 32 letters, digits or underscores; decodeRules applies it to set names and to the from,
// to and tag of drop rules.
bool nameOk(const std::string& name) {
    return !name.empty() && name.size() <= 32 &&
           std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

}  // namespace

// Each record is 27 fixed bytes (DropFixed) followed by four length-prefixed texts; a record whose
// texts are all empty takes 27 + 4×4 = 43 bytes.
std::string encodeDrops(const std::vector<DropRecord>& records, std::size_t from, std::size_t count) {
    std::vector<char> out;
    for (std::size_t k = from; k < records.size() && k - from < count; ++k) {
        const DropRecord& r = records[k];
        put(out, r.ms);
        put(out, static_cast<int32_t>(r.sourcePort));
        put(out, static_cast<int32_t>(r.destinationPort));
        put(out, r.ttl);
        // An absent sequence is written as 0, and the flag byte after the type tells decode
        // whether it was present, so a real sequence of 0 stays distinct from none.
        put(out, r.sequence.value_or(0));
        put(out, static_cast<uint8_t>(r.udp ? 1 : 0));
        put(out, r.type);
        put(out, static_cast<uint8_t>(r.sequence ? 1 : 0));
        putText(out, r.rule);
        putText(out, r.sourceIp);
        putText(out, r.destinationIp);
        putText(out, r.originator);
    }
    return std::string(out.begin(), out.end());
}

bool decodeDrops(const std::string& text, std::vector<DropRecord>& out, std::string& error) {
    std::size_t at = 0;
    while (at < text.size()) {
        if (text.size() - at < DropFixed) {
            error = "a record cut short at byte " + std::to_string(at);
            return false;
        }
        DropRecord r;
        r.ms = take<int64_t>(text.data(), at);
        r.sourcePort = take<int32_t>(text.data(), at);
        r.destinationPort = take<int32_t>(text.data(), at);
        r.ttl = take<int32_t>(text.data(), at);
        const auto sequence = take<int32_t>(text.data(), at);
        r.udp = take<uint8_t>(text.data(), at) != 0;
        r.type = take<char>(text.data(), at);
        // The flag, not the value, decides whether sequence is set.
        if (take<uint8_t>(text.data(), at) != 0) r.sequence = sequence;
        if (!takeText(text, at, r.rule, error) || !takeText(text, at, r.sourceIp, error) ||
            !takeText(text, at, r.destinationIp, error) || !takeText(text, at, r.originator, error)) {
            return false;
        }
        out.push_back(std::move(r));
    }
    return true;
}

namespace {
// from and to at four bytes each, the type, two flags and five int64 fields: 4+4+1+1+1+40 = 51
// bytes per record.
constexpr std::size_t HoldFixed = 4 + 4 + 1 + 1 + 1 + 5 * 8;
}  // namespace

std::string encodeHolds(const std::vector<delay::DatagramRecord>& records, std::size_t from, std::size_t count) {
    std::vector<char> out;
    for (std::size_t k = from; k < records.size() && k - from < count; ++k) {
        const delay::DatagramRecord& r = records[k];
        put(out, r.from);
        put(out, r.to);
        put(out, r.type);
        put(out, static_cast<uint8_t>(r.planned ? 1 : 0));
        put(out, static_cast<uint8_t>(r.atStop ? 1 : 0));
        put(out, r.delayUs);
        put(out, r.arrivalUs);
        put(out, r.dueUs);
        put(out, r.releaseUs);
        // Written as zero, so every record keeps the fixed length HoldFixed that decodeHolds
        // expects.
        put(out, int64_t{0});  // room for one more field
    }
    return std::string(out.begin(), out.end());
}

// Records have no variable part, so one size check per record covers all its reads; any remainder
// shorter than 51 bytes is an error.
bool decodeHolds(const std::string& text, std::vector<delay::DatagramRecord>& out, std::string& error) {
    std::size_t at = 0;
    while (at < text.size()) {
        if (text.size() - at < HoldFixed) {
            error = "a record cut short at byte " + std::to_string(at);
            return false;
        }
        delay::DatagramRecord r;
        r.from = take<uint32_t>(text.data(), at);
        r.to = take<uint32_t>(text.data(), at);
        r.type = take<char>(text.data(), at);
        r.planned = take<uint8_t>(text.data(), at) != 0;
        r.atStop = take<uint8_t>(text.data(), at) != 0;
        r.delayUs = take<int64_t>(text.data(), at);
        r.arrivalUs = take<int64_t>(text.data(), at);
        r.dueUs = take<int64_t>(text.data(), at);
        r.releaseUs = take<int64_t>(text.data(), at);
        // Skips the zero written by encodeHolds.
        take<int64_t>(text.data(), at);
        out.push_back(r);
    }
    return true;
}

// Writes JSON with snake_case keys that decodeHoldFacts reads back one by one; rule_count is
// written as null when ruleCount holds no value.
std::string encodeHoldFacts(const delay::HoldFacts& f) {
    const delay::HolderReport& r = f.report;
    const nlohmann::json j{{"received", r.received},
                           {"released", r.released},
                           {"released_at_stop", r.releasedAtStop},
                           {"unplanned", r.unplanned},
                           {"held", r.held},
                           {"overruns", r.overruns},
                           {"verdict_errors", r.verdictErrors},
                           {"realtime", r.realtime},
                           {"realtime_reason", r.realtimeReason},
                           {"receive_buffer_bytes", r.receiveBufferBytes},
                           {"receive_buffer_forced", r.receiveBufferForced},
                           {"cpu_us", r.cpuUs},
                           {"error", r.error},
                           {"rule_count", f.ruleCount ? nlohmann::json(*f.ruleCount) : nlohmann::json(nullptr)},
                           {"rule_error", f.ruleError},
                           {"queue",
                            {{"error", f.queue.error},
                             {"present", f.queue.present},
                             {"held", f.queue.held},
                             {"dropped", f.queue.dropped},
                             {"user_dropped", f.queue.userDropped},
                             {"id_sequence", f.queue.idSequence}}},
                           {"p99_bound_ms", f.p99BoundMs}};
    return j.dump();
}

std::optional<delay::HoldFacts> decodeHoldFacts(const std::string& text, std::string& error) {
    // Parsing with exceptions off gives a discarded value on bad input, which fails is_object and
    // so reaches the same error path as a missing key.
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    delay::HoldFacts f;
    try {
        if (!j.is_object()) throw std::runtime_error("not a JSON object");
        delay::HolderReport& r = f.report;
        // at throws on a missing key and get throws on a type mismatch; either lands in the catch,
        // so one bad field rejects the whole account.
        r.received = j.at("received").get<uint64_t>();
        r.released = j.at("released").get<uint64_t>();
        r.releasedAtStop = j.at("released_at_stop").get<uint64_t>();
        r.unplanned = j.at("unplanned").get<uint64_t>();
        r.held = j.at("held").get<uint64_t>();
        r.overruns = j.at("overruns").get<uint64_t>();
        r.verdictErrors = j.at("verdict_errors").get<uint64_t>();
        r.realtime = j.at("realtime").get<bool>();
        r.realtimeReason = j.at("realtime_reason").get<std::string>();
        r.receiveBufferBytes = j.at("receive_buffer_bytes").get<int>();
        r.receiveBufferForced = j.at("receive_buffer_forced").get<bool>();
        r.cpuUs = j.at("cpu_us").get<int64_t>();
        r.error = j.at("error").get<std::string>();
        // A null rule_count leaves ruleCount without a value, the reverse of encodeHoldFacts.
        if (!j.at("rule_count").is_null()) f.ruleCount = j.at("rule_count").get<uint64_t>();
        f.ruleError = j.at("rule_error").get<std::string>();
        const nlohmann::json& q = j.at("queue");
        f.queue.error = q.at("error").get<std::string>();
        f.queue.present = q.at("present").get<bool>();
        f.queue.held = q.at("held").get<uint64_t>();
        f.queue.dropped = q.at("dropped").get<uint64_t>();
        f.queue.userDropped = q.at("user_dropped").get<uint64_t>();
        f.queue.idSequence = q.at("id_sequence").get<uint64_t>();
        f.p99BoundMs = j.at("p99_bound_ms").get<double>();
    } catch (const std::exception& e) {
        error = std::string("the holder's account is not whole: ") + e.what();
        return std::nullopt;
    }
    return f;
}

// Writes the rule set as JSON in the shape decodeRules reads: by_port, own and log_group, then the
// sets and drops as arrays of objects.
std::string encodeRules(const RuleSet& rules) {
    nlohmann::json j{{"by_port", rules.byPort}, {"own", rules.own}, {"log_group", rules.logGroup}};
    j["sets"] = nlohmann::json::array();
    for (const AddressSet& a : rules.sets) j["sets"].push_back({{"name", a.name}, {"ips", a.ips}});
    j["drops"] = nlohmann::json::array();
    for (const DropRule& d : rules.drops) {
        j["drops"].push_back({{"from", d.from}, {"to", d.to}, {"share", d.share}, {"tag", d.tag}, {"types", d.types}});
    }
    return j.dump();
}

// Reads the structure first and checks the contents afterwards, so both a missing field and a bad
// value reject the whole set.
std::optional<RuleSet> decodeRules(const std::string& text, std::string& error) {
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    RuleSet rules;
    try {
        if (!j.is_object()) throw std::runtime_error("not a JSON object");
        rules.byPort = j.at("by_port").get<bool>();
        rules.own = j.at("own").get<std::vector<std::string>>();
        rules.logGroup = j.at("log_group").get<int>();
        for (const auto& a : j.at("sets")) {
            rules.sets.push_back(AddressSet{a.at("name").get<std::string>(), a.at("ips").get<std::vector<std::string>>()});
        }
        for (const auto& d : j.at("drops")) {
            rules.drops.push_back(DropRule{d.at("from").get<std::string>(), d.at("to").get<std::string>(),
                                           d.at("share").get<int>(), d.at("tag").get<std::string>(),
                                           d.at("types").get<std::string>()});
        }
    } catch (const std::exception& e) {
        error = std::string("the rules are not whole: ") + e.what();
        return std::nullopt;
    }
    // The texts go into an nft script: names as the rules make them, and
    // addresses of digits, dots and blanks only.
    const auto addressOk = [](const std::string& a) {
        return !a.empty() && a.size() <= 32 &&
               std::all_of(a.begin(), a.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == ' '; });
    };
    for (const AddressSet& a : rules.sets) {
        // A single bad name or address rejects the whole rule set, not just that set.
        if (!nameOk(a.name) || !std::all_of(a.ips.begin(), a.ips.end(), addressOk)) {
            error = "the rules' set '" + a.name.substr(0, 32) + "' has a name or an address the rules may not use";
            return std::nullopt;
        }
    }
    if (!std::all_of(rules.own.begin(), rules.own.end(), addressOk)) {
        error = "the rules' own addresses hold one the rules may not use";
        return std::nullopt;
    }
    for (const DropRule& d : rules.drops) {
        const bool types = std::all_of(d.types.begin(), d.types.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
        // from and to may be empty but must be names when given; tag must always be a name; share
        // must lie between 0 and 10000, and types must hold letters only.
        if ((!d.from.empty() && !nameOk(d.from)) || (!d.to.empty() && !nameOk(d.to)) || !nameOk(d.tag) || !types ||
            d.share < 0 || d.share > 10000) {
            error = "a drop rule has a name, a share or a type the rules may not use";
            return std::nullopt;
        }
    }
    // Accepts log groups from 0 to 65535 only.
    if (rules.logGroup < 0 || rules.logGroup > 65535) {
        error = "the rules' log group is out of range";
        return std::nullopt;
    }
    return rules;
}

}  // namespace palaver::lab::mpi
