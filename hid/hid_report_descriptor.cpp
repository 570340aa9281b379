#include "hid_report_descriptor.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace hid {

namespace {

// Bounds that keep the sums far from overflow; real devices stay well below.
constexpr std::uint32_t MaxReportSize = 256;        // bits per field, as the kernel allows
constexpr std::uint32_t MaxReportCount = 12288;     // fields per main item, as the kernel allows
constexpr std::uint64_t MaxReportBits = 1u << 20;   // per report
constexpr std::size_t MaxGlobalStack = 16;
constexpr std::size_t MaxCollectionDepth = 64;

enum ItemType : std::uint8_t { Main = 0, Global = 1, Local = 2, Reserved = 3 };

// Main item tags
constexpr std::uint8_t TagInput = 0x8, TagOutput = 0x9, TagFeature = 0xB, TagCollection = 0xA,
                       TagEndCollection = 0xC;
// Global item tags
constexpr std::uint8_t TagReportSize = 0x7, TagReportId = 0x8, TagReportCount = 0x9, TagPush = 0xA,
                       TagPop = 0xB;

constexpr std::uint8_t LongItemPrefix = 0xFE;

struct GlobalState {
    std::uint32_t reportSize = 0;
    std::uint32_t reportCount = 0;
    std::uint32_t reportId = 0;
};

// The reports of one kind (input, output or feature), as the kernel keeps
// them: bits per report ID, whether any of them has an ID, and the order in
// which the IDs first appear.
struct ReportKind {
    std::array<std::uint64_t, 256> bits{};
    std::array<bool, 256> declared{};
    std::vector<std::uint8_t> order;
    bool numbered = false;

    bool add(std::uint32_t id, std::uint64_t fieldBits)
    {
        if (!declared[id]) {
            declared[id] = true;
            order.push_back(std::uint8_t(id));
        }
        numbered = numbered || id != 0;
        bits[id] += fieldBits;
        return bits[id] <= MaxReportBits;
    }
};

DescriptorParse failure(std::string why)
{
    return {std::nullopt, std::move(why)};
}

int dataBytes(std::uint64_t bits) { return int((bits + 7) / 8); }

int byteLengthWithId(const ReportKind &kind)
{
    std::uint64_t largest = 0;
    for (std::uint64_t b : kind.bits)
        largest = std::max(largest, b);
    if (largest == 0)
        return 0;
    return dataBytes(largest) + 1;
}

// One short item: its type, its tag and its data, little-endian.
struct Item {
    ItemType type = Reserved;
    std::uint8_t tag = 0;
    std::uint32_t value = 0;
    bool isLong = false;   // a long item, which carries no report layout
};

// The item at pos, and pos moved past it; an error for one cut short.
std::string readItem(std::span<const std::uint8_t> d, std::size_t &pos, Item &item)
{
    const std::uint8_t prefix = d[pos];
    if (prefix == LongItemPrefix) {
        // Long items carry no report layout; only their extent matters.
        if (d.size() - pos < 3)
            return "long item header cut short at offset " + std::to_string(pos);
        const std::size_t dataSize = d[pos + 1];
        if (d.size() - pos - 3 < dataSize)
            return "long item data cut short at offset " + std::to_string(pos);
        pos += 3 + dataSize;
        item = {Reserved, 0, 0, true};
        return {};
    }
    const std::size_t size = (prefix & 0x3) == 3 ? 4 : (prefix & 0x3);
    if (d.size() - pos - 1 < size)
        return "item data cut short at offset " + std::to_string(pos);
    item = {ItemType((prefix >> 2) & 0x3), std::uint8_t(prefix >> 4), 0, false};
    for (std::size_t i = 0; i < size; ++i)
        item.value |= std::uint32_t(d[pos + 1 + i]) << (8 * i);
    pos += 1 + size;
    return {};
}

// What the items so far have set up: the global state and its stack, the
// collections open, and the reports of each kind. Each item's step returns
// an error, or nothing.
struct Layout {
    GlobalState global;
    std::vector<GlobalState> stack;
    std::size_t depth = 0;
    ReportKind input, output, feature;

    std::string globalItem(std::uint8_t tag, std::uint32_t value)
    {
        switch (tag) {
        case TagReportSize:
            if (value > MaxReportSize)
                return "report size " + std::to_string(value) + " too large";
            global.reportSize = value;
            break;
        case TagReportCount:
            if (value > MaxReportCount)
                return "report count " + std::to_string(value) + " too large";
            global.reportCount = value;
            break;
        case TagReportId:
            if (value == 0 || value > 255)
                return "invalid report ID " + std::to_string(value);
            global.reportId = value;
            break;
        case TagPush:
            if (stack.size() >= MaxGlobalStack)
                return "global item stack too deep";
            stack.push_back(global);
            break;
        case TagPop:
            if (stack.empty())
                return "pop without push";
            global = stack.back();
            stack.pop_back();
            break;
        default:
            break;
        }
        return {};
    }

    std::string mainItem(std::uint8_t tag)
    {
        switch (tag) {
        case TagInput:
        case TagOutput:
        case TagFeature: {
            ReportKind &kind = tag == TagInput ? input : tag == TagOutput ? output : feature;
            if (!kind.add(global.reportId, std::uint64_t(global.reportSize) * global.reportCount))
                return "report too long";
            break;
        }
        case TagCollection:
            if (++depth > MaxCollectionDepth)
                return "collections nested too deep";
            break;
        case TagEndCollection:
            if (depth == 0)
                return "end collection without collection";
            --depth;
            break;
        default:   // unknown main items: the kernel lets them pass too
            break;
        }
        return {};
    }

    HidCapabilities capabilities() const
    {
        HidCapabilities caps;
        caps.inputReportByteLength = byteLengthWithId(input);
        caps.outputReportByteLength = byteLengthWithId(output);
        caps.featureReportByteLength = byteLengthWithId(feature);
        caps.numberedInputReports = input.numbered;
        caps.numberedOutputReports = output.numbered;
        caps.numberedFeatureReports = feature.numbered;
        for (const std::uint8_t id : input.order)
            caps.inputReports.push_back({id, dataBytes(input.bits[id])});
        return caps;
    }
};

}  // namespace

DescriptorParse parseReportDescriptor(std::span<const std::uint8_t> d)
{
    if (d.empty())
        return failure("empty report descriptor");
    Layout layout;
    for (std::size_t pos = 0; pos < d.size();) {
        Item item;
        std::string error = readItem(d, pos, item);
        if (error.empty() && !item.isLong) {
            // Local and reserved items do not shape the reports.
            if (item.type == Global)
                error = layout.globalItem(item.tag, item.value);
            else if (item.type == Main)
                error = layout.mainItem(item.tag);
        }
        if (!error.empty())
            return failure(std::move(error));
    }
    if (layout.depth != 0)
        return failure("collection left open");
    return {layout.capabilities(), {}};
}

}  // namespace hid
