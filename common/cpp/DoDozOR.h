#pragma once

#include "HostBytes.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

// The kind of a host message element, written as an int32 in front of its body.
enum class DoDozORTag : std::int32_t {
    Nil = 1,
    Number = 2,
    String = 3,
    Data = 4,
    Table = 5
};

// One value of a host message: nil, a number, a string, a block of bytes or a table of pairs.
//
// - Ownership: elements live on the heap and have exactly one owner, a std::unique_ptr or the
//   table that holds them. Elements are not copyable; copy() makes a deep copy.
// - Ordering (operator<, used to order table keys): elements of different kinds order by tag
//   (nil < number < string < data < table). Nils are all equal; numbers order by value, with
//   every NaN equal to the others and after all other numbers; strings order bytewise as
//   unsigned bytes. A data element or a table equals only itself and orders by identity, stable
//   for as long as both live but not meaningful.
// - Encoding: writeToStream() writes the int32 tag and the kind's body, little-endian;
//   createFromStream() reads one element from one frame's bytes, bounding every length by the
//   bytes left and raising HostStreamError for bytes that cannot be an element.
// - Threads: no locks; a tree is used by one thread at a time and handed over whole.
class DoDozOR {
public:
    // Received tables nested deeper than this are refused; the host's messages nest three deep.
    static constexpr int kMaxTableDepth = 32;

    DoDozOR(const DoDozOR&) = delete;
    DoDozOR& operator=(const DoDozOR&) = delete;
    virtual ~DoDozOR() = default;

    // Reads one element (tag and body). Returns null for an unknown tag, having consumed only the
    // tag. Throws HostStreamError when the bytes end inside the element or make no sense (a
    // negative data size, a length or count beyond the bytes left, an unknown tag or a table too
    // deep inside a table); nothing read is kept then.
    static std::unique_ptr<DoDozOR> createFromStream(HostByteReader& stream);

    DoDozORTag tag() const { return _tag; }
    bool operator<(const DoDozOR& other) const;

    // A text holding a NUL byte is written up to it. Throws std::length_error for a text or table
    // too large to count in an int32 instead of writing a wrong count.
    void writeToStream(HostByteWriter& stream) const;

    // A string element's text; the empty text for every other kind.
    virtual explicit operator std::string() const { return {}; }
    // A number element's value; 0 for every other kind.
    virtual explicit operator double() const { return 0.0; }

    virtual std::unique_ptr<DoDozOR> copy() const = 0;
    // Text for log lines.
    virtual std::string dumpToString() const = 0;

protected:
    explicit DoDozOR(DoDozORTag tag) : _tag(tag) {}

private:
    friend class DoDozORTable;

    // Reads one element inside `enclosingTables` tables.
    static std::unique_ptr<DoDozOR> _read(HostByteReader& stream, int enclosingTables);
    // Called only with an element of the same kind.
    virtual bool _sameKindLess(const DoDozOR& other) const = 0;
    virtual void _writeBody(HostByteWriter& stream) const = 0;

    const DoDozORTag _tag;
};

class DoDozORNil final : public DoDozOR {
public:
    DoDozORNil() : DoDozOR(DoDozORTag::Nil) {}

    std::unique_ptr<DoDozOR> copy() const override;
    std::string dumpToString() const override;

private:
    bool _sameKindLess(const DoDozOR&) const override { return false; }
    void _writeBody(HostByteWriter&) const override {}
};

class DoDozORNumber final : public DoDozOR {
public:
    explicit DoDozORNumber(double value) : DoDozOR(DoDozORTag::Number), _value(value) {}

    double value() const { return _value; }
    explicit operator double() const override { return _value; }
    std::unique_ptr<DoDozOR> copy() const override;
    // The value as printf's "%f" writes it.
    std::string dumpToString() const override;

private:
    friend class DoDozOR;
    explicit DoDozORNumber(HostByteReader& stream);

    bool _sameKindLess(const DoDozOR& other) const override;
    void _writeBody(HostByteWriter& stream) const override;

    double _value;
};

class DoDozORString final : public DoDozOR {
public:
    explicit DoDozORString(const std::string& value) : DoDozOR(DoDozORTag::String), _value(value) {}
    explicit DoDozORString(const char* value) : DoDozOR(DoDozORTag::String), _value(value) {}

    const std::string& value() const { return _value; }
    explicit operator std::string() const override { return _value; }
    std::unique_ptr<DoDozOR> copy() const override;
    std::string dumpToString() const override;

private:
    friend class DoDozOR;
    explicit DoDozORString(HostByteReader& stream);

    bool _sameKindLess(const DoDozOR& other) const override;
    void _writeBody(HostByteWriter& stream) const override;

    std::string _value;
};

class DoDozORData final : public DoDozOR {
public:
    // Copies `size` bytes. Throws std::invalid_argument for a negative size or null bytes with a
    // positive size, std::bad_alloc when the copy cannot be allocated.
    DoDozORData(const void* bytes, int size);

    std::span<const std::byte> bytes() const { return _bytes; }
    std::int32_t size() const { return static_cast<std::int32_t>(_bytes.size()); }
    std::unique_ptr<DoDozOR> copy() const override;
    std::string dumpToString() const override;

private:
    friend class DoDozOR;
    explicit DoDozORData(HostByteReader& stream);

    bool _sameKindLess(const DoDozOR& other) const override;
    void _writeBody(HostByteWriter& stream) const override;

    std::vector<std::byte> _bytes;
};
