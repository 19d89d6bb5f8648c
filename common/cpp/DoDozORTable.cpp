/*
 * Keeps key and value elements in an ordered map and stores them on the wire as a count followed
 * by each key and its value. The lookups by text or int build a temporary element and share one
 * search, which the transparent comparator lets run without a heap-allocated key. Data and table
 * keys are found only through the very object stored, because they order by address.
 */
#include "DoDozORTable.h"

#include <functional>
#include <iterator>
#include <stdexcept>

namespace {
// The smallest pair on the wire: a nil key and a nil value.
constexpr std::size_t kMinPairBytes = 8;
} // namespace

// `depth` counts this table too, so it is passed on unchanged as the number of tables enclosing
// each key and value. A negative count skips the loop and gives an empty table.
DoDozORTable::DoDozORTable(HostByteReader& stream, int depth) : DoDozOR(DoDozORTag::Table) {
    const std::int32_t count = stream.readInt32();
    // Refuses a count the remaining bytes cannot hold before any pair is read: with 40 bytes left,
    // 5 passes and 6 throws.
    if (count > 0 && static_cast<std::size_t>(count) > stream.remaining() / kMinPairBytes) {
        throw HostStreamError();
    }
    for (std::int32_t i = 0; i < count; ++i) {
        auto key = _read(stream, depth);
        auto value = _read(stream, depth);
        // An unknown tag leaves nothing to order or store.
        if (!key || !value) {
            throw HostStreamError();
        }
        // Writers send keys in ascending order, so a key after the last one goes in at the end
        // without a search. A repeated key keeps the first key element and takes the later value.
        if (_entries.empty() || *std::prev(_entries.end())->first < *key) {
            _entries.emplace_hint(_entries.end(), std::move(key), std::move(value));
        } else if (auto found = _entries.find(*key); found != _entries.end()) {
            found->second = std::move(value);
        } else {
            _entries.emplace(std::move(key), std::move(value));
        }
    }
}

void DoDozORTable::Set(std::unique_ptr<DoDozOR> key, std::unique_ptr<DoDozOR> value) {
    if (!key || !value) {
        throw std::invalid_argument("DoDozORTable::Set: null key or value");
    }
    // emplace does not overwrite, so the old entry has to go first. The new key element is then
    // the one kept, unlike when a repeated key is read from a stream.
    if (auto found = _entries.find(*key); found != _entries.end()) {
        _entries.erase(found);
    }
    _entries.emplace(std::move(key), std::move(value));
}

void DoDozORTable::Set(const char* key, std::unique_ptr<DoDozOR> value) {
    if (!key) {
        throw std::invalid_argument("DoDozORTable::Set: null key");
    }
    Set(std::make_unique<DoDozORString>(key), std::move(value));
}

const DoDozOR* DoDozORTable::elementForKey(const DoDozOR& key) const {
    const auto found = _entries.find(key);
    return found == _entries.end() ? nullptr : found->second.get();
}

const DoDozOR* DoDozORTable::elementForKey(const std::string& key) const { return elementForKey(DoDozORString(key)); }

const DoDozOR* DoDozORTable::elementForKey(const char* key) const { return elementForKey(DoDozORString(key)); }

// The int becomes a double, so 3 finds a number key read as 3.0 but not the string key "3".
const DoDozOR* DoDozORTable::elementForKey(int key) const { return elementForKey(DoDozORNumber(key)); }

std::string DoDozORTable::toString() const {
    std::string text;
    for (const auto& [key, value] : _entries) {
        text += value->dumpToString();
    }
    return text;
}

std::unique_ptr<DoDozOR> DoDozORTable::copy() const {
    auto table = std::make_unique<DoDozORTable>();
    for (const auto& [key, value] : _entries) {
        auto valueCopy = value->copy();
        // Copied data and table keys have new addresses and may sort differently from the
        // originals, so each pair is placed by a search, not appended in source order.
        table->_entries.emplace(key->copy(), std::move(valueCopy));
    }
    return table;
}

std::string DoDozORTable::dumpToString() const {
    std::string text = "<Table Element - size: " + std::to_string(_entries.size()) + ">\n";
    for (const auto& [key, value] : _entries) {
        // A nested table's dump brings its own line breaks, and its rows are not indented further.
        text += '\t' + key->dumpToString() + '\t' + value->dumpToString() + '\n';
    }
    return text;
}

bool DoDozORTable::_sameKindLess(const DoDozOR& other) const { return std::less<const DoDozOR*>()(this, &other); }

void DoDozORTable::_writeBody(HostByteWriter& stream) const {
    stream.writeCount(_entries.size());
    for (const auto& [key, value] : _entries) {
        // Each element writes its own tag, so nested tables recurse from here.
        key->writeToStream(stream);
        value->writeToStream(stream);
    }
}
