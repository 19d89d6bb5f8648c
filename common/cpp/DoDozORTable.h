#pragma once

#include "DoDozOR.h"

#include <cstddef>
#include <map>
#include <memory>
#include <string>

// A table of key/value elements, kept in key order (DoDozOR::operator<) and written in that
// order. The table owns its keys and values; deleting it deletes the whole subtree. Two keys are
// the same key when neither orders before the other, so the number keys 1 and 1.0 are one key,
// while two data elements with equal bytes are two.
class DoDozORTable final : public DoDozOR {
public:
    // The map's ordering: key a before key b exactly when *a < *b.
    struct ltalte {
        using is_transparent = void;
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const {
            return _element(a) < _element(b);
        }

    private:
        static const DoDozOR& _element(const DoDozOR& element) { return element; }
        static const DoDozOR& _element(const std::unique_ptr<DoDozOR>& element) { return *element; }
    };
    using Entries = std::map<std::unique_ptr<DoDozOR>, std::unique_ptr<DoDozOR>, ltalte>;

    DoDozORTable() : DoDozOR(DoDozORTag::Table) {}

    // Takes both. An entry under an equal key is deleted, its key with it, before the pair is
    // inserted. Throws std::invalid_argument for a null key or value.
    void Set(std::unique_ptr<DoDozOR> key, std::unique_ptr<DoDozOR> value);
    void Set(const char* key, std::unique_ptr<DoDozOR> value);

    // The value stored under an equal key, still owned by the table, or null. The int key is the
    // number key of that value.
    const DoDozOR* elementForKey(const DoDozOR& key) const;
    const DoDozOR* elementForKey(const std::string& key) const;
    const DoDozOR* elementForKey(const char* key) const;
    const DoDozOR* elementForKey(int key) const;

    std::size_t count() const { return _entries.size(); }
    const Entries& entries() const { return _entries; }

    // Every value's dump in key order, without keys or separators.
    std::string toString() const;
    std::unique_ptr<DoDozOR> copy() const override;
    // A header line with the count, then one line per entry: tab, key dump, tab, value dump.
    std::string dumpToString() const override;

private:
    friend class DoDozOR;
    // Reads the body of a table that is `depth` tables deep.
    DoDozORTable(HostByteReader& stream, int depth);

    bool _sameKindLess(const DoDozOR& other) const override;
    void _writeBody(HostByteWriter& stream) const override;

    Entries _entries;
};
