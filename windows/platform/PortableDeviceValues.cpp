// The property collections of Portable Devices: IPortableDeviceValues and IPortableDevicePropVariantCollection.
#include "platform/ComObjects.h"
#include "platform/PortableDeviceApi.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace winplatform {

namespace {

// Says that no entry has the key; an entry of another type gives DISP_E_TYPEMISMATCH instead.
const HRESULT NotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

// A PROPVARIANT that owns what it holds.
class Value {
public:
    Value() { PropVariantInit(&_value); }
    explicit Value(const PROPVARIANT& from) : Value() { PropVariantCopy(&_value, &from); }
    Value(const Value& other) : Value(other._value) {}
    // The old content is cleared before the copy is made, so without the check a self-assignment
    // would destroy its own source.
    Value& operator=(const Value& other) {
        if (this != &other) {
            PropVariantClear(&_value);
            PropVariantCopy(&_value, &other._value);
        }
        return *this;
    }
    ~Value() { PropVariantClear(&_value); }
    const PROPVARIANT& get() const { return _value; }
    // Clears the old content and hands out the empty variant to be filled in place. Whatever
    // pointer the caller then stores belongs to this object and is released by PropVariantClear,
    // so it has to be task memory or a counted reference.
    PROPVARIANT& set() {
        PropVariantClear(&_value);
        return _value;
    }

private:
    // Value declares copy operations and no move, so a vector that grows or closes a gap copies
    // its values and clears the old ones.
    PROPVARIANT _value;
};

// An ordered list of owned values: Add appends a copy, GetAt copies out, and duplicates are kept.
// Each call takes the lock for itself, so a loop from GetCount to GetAt is not one atomic step,
// and another thread's Clear in between makes GetAt return E_INVALIDARG.
class PropVariantCollection final : public ComObject<IPortableDevicePropVariantCollection> {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        return _answer(iid, object, {IID_IPortableDevicePropVariantCollection});
    }
    HRESULT GetCount(DWORD* count) override {
        if (count == nullptr) return E_POINTER;
        std::lock_guard lock(_mutex);
        *count = static_cast<DWORD>(_values.size());
        return S_OK;
    }
    HRESULT GetAt(DWORD index, PROPVARIANT* value) override {
        if (value == nullptr) return E_POINTER;
        std::lock_guard lock(_mutex);
        if (index >= _values.size()) return E_INVALIDARG;
        return PropVariantCopy(value, &_values[index].get());
    }
    HRESULT Add(const PROPVARIANT* value) override {
        if (value == nullptr) return E_POINTER;
        std::lock_guard lock(_mutex);
        // Constructs a Value from the variant, which copies it; the caller still owns and clears
        // its own.
        _values.emplace_back(*value);
        return S_OK;
    }
    HRESULT Clear() override {
        // Declared before the lock and therefore destroyed after it is released. The swap leaves
        // the old values here, and freeing them may drop the last reference to another object,
        // whose destructor should not run under this mutex.
        std::vector<Value> gone;
        std::lock_guard lock(_mutex);
        gone.swap(_values);
        return S_OK;
    }

private:
    std::mutex _mutex; // guards `_values`; a leaf
    std::vector<Value> _values;
};

// A property bag kept as a vector of key and value pairs, searched linearly, with at most one
// entry per key. The typed setters write through `_slot`, directly or by way of `_set` or
// SetValue, and the typed getters read through `_get`, which insists on the exact stored type.
// Setting an existing key replaces its value in place; a new key goes to the end.
class PortableDeviceValues final : public ComObject<IPortableDeviceValues> {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        return _answer(iid, object, {IID_IPortableDeviceValues});
    }

    HRESULT GetCount(DWORD* count) override {
        if (count == nullptr) return E_POINTER;
        std::lock_guard lock(_mutex);
        *count = static_cast<DWORD>(_entries.size());
        return S_OK;
    }
    // Either output may be null, so a caller can read only the key or only the value. Indexes
    // follow insertion order and shift on removal: after the first of three entries is removed,
    // the former index 1 is index 0.
    HRESULT GetAt(DWORD index, PROPERTYKEY* key, PROPVARIANT* value) override {
        std::lock_guard lock(_mutex);
        if (index >= _entries.size()) return E_INVALIDARG;
        if (key != nullptr) *key = _entries[index].first;
        return value != nullptr ? PropVariantCopy(value, &_entries[index].second.get()) : S_OK;
    }
    HRESULT SetValue(REFPROPERTYKEY key, const PROPVARIANT* value) override {
        if (value == nullptr) return E_POINTER;
        std::lock_guard lock(_mutex);
        // The variant is copied first into a temporary and from there into the slot, so the
        // caller's variant is left as it was.
        _slot(key) = Value(*value);
        return S_OK;
    }
    HRESULT GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
        if (value == nullptr) return E_POINTER;
        std::lock_guard lock(_mutex);
        const Value* found = _find(key);
        return found ? PropVariantCopy(value, &found->get()) : NotFound;
    }

    // Wraps the caller's pointer in a borrowed variant that is deliberately not cleared, since the
    // text is not ours to free. The const_cast only satisfies the field's type; SetValue copies
    // from it.
    HRESULT SetStringValue(REFPROPERTYKEY key, LPCWSTR text) override {
        if (text == nullptr) return E_POINTER;
        PROPVARIANT value;
        PropVariantInit(&value);
        value.vt = VT_LPWSTR;
        value.pwszVal = const_cast<LPWSTR>(text);
        // SetValue takes the lock itself. The mutex is not recursive, so this method must not hold
        // it here.
        return SetValue(key, &value); // the copy is the collection's own
    }
    HRESULT GetStringValue(REFPROPERTYKEY key, LPWSTR* text) override {
        if (text == nullptr) return E_POINTER;
        // The copy is not cleared, because its string passes to the caller, who frees it with
        // CoTaskMemFree. If the key is missing or holds another type, *text is not touched.
        return _get(key, VT_LPWSTR, [&](const PROPVARIANT& value) {
            PROPVARIANT copy;
            const HRESULT copied = PropVariantCopy(&copy, &value);
            *text = SUCCEEDED(copied) ? copy.pwszVal : nullptr;
            return copied;
        });
    }
    HRESULT SetUnsignedIntegerValue(REFPROPERTYKEY key, ULONG number) override {
        return _set(key, VT_UI4, [&](PROPVARIANT& value) { value.ulVal = number; });
    }
    HRESULT GetUnsignedIntegerValue(REFPROPERTYKEY key, ULONG* number) override {
        if (number == nullptr) return E_POINTER;
        return _get(key, VT_UI4, [&](const PROPVARIANT& value) {
            *number = value.ulVal;
            return S_OK;
        });
    }
    HRESULT SetUnsignedLargeIntegerValue(REFPROPERTYKEY key, ULONGLONG number) override {
        return _set(key, VT_UI8, [&](PROPVARIANT& value) { value.uhVal.QuadPart = number; });
    }
    HRESULT GetUnsignedLargeIntegerValue(REFPROPERTYKEY key, ULONGLONG* number) override {
        if (number == nullptr) return E_POINTER;
        return _get(key, VT_UI8, [&](const PROPVARIANT& value) {
            *number = value.uhVal.QuadPart;
            return S_OK;
        });
    }
    HRESULT SetErrorValue(REFPROPERTYKEY key, HRESULT error) override {
        return _set(key, VT_ERROR, [&](PROPVARIANT& value) { value.scode = error; });
    }
    HRESULT GetErrorValue(REFPROPERTYKEY key, HRESULT* error) override {
        if (error == nullptr) return E_POINTER;
        return _get(key, VT_ERROR, [&](const PROPVARIANT& value) {
            *error = value.scode;
            return S_OK;
        });
    }
    HRESULT SetGuidValue(REFPROPERTYKEY key, REFGUID guid) override {
        // Allocated before the lock and before the slot is touched, so running out of memory
        // leaves any earlier value under the key in place.
        auto* stored = static_cast<CLSID*>(CoTaskMemAlloc(sizeof(CLSID)));
        if (stored == nullptr) return E_OUTOFMEMORY;
        *stored = guid;
        std::lock_guard lock(_mutex);
        PROPVARIANT& value = _slot(key).set();
        value.vt = VT_CLSID;
        value.puuid = stored;
        return S_OK;
    }
    HRESULT GetGuidValue(REFPROPERTYKEY key, GUID* guid) override {
        if (guid == nullptr) return E_POINTER;
        return _get(key, VT_CLSID, [&](const PROPVARIANT& value) {
            if (value.puuid == nullptr) return E_UNEXPECTED;
            *guid = *value.puuid;
            return S_OK;
        });
    }
    HRESULT SetBufferValue(REFPROPERTYKEY key, BYTE* bytes, DWORD size) override {
        // A null pointer passes this check only with a size of 0.
        if (bytes == nullptr && size > 0) return E_POINTER;
        // As with the GUID, the copy is made first: a failure leaves the entry unchanged, and the
        // lock is not held while a large buffer is copied.
        BYTE* stored = copyIntoTaskMemory(bytes, size);
        if (stored == nullptr) return E_OUTOFMEMORY;
        std::lock_guard lock(_mutex);
        PROPVARIANT& value = _slot(key).set();
        value.vt = VT_VECTOR | VT_UI1;
        // The count comes first and the pointer second. The slot owns `stored` from here on.
        value.caub = {size, stored};
        return S_OK;
    }
    HRESULT GetBufferValue(REFPROPERTYKEY key, BYTE** bytes, DWORD* size) override {
        if (bytes == nullptr || size == nullptr) return E_POINTER;
        // Unlike the setter, this goes through shareTaskMemory instead of copyIntoTaskMemory. Both
        // outputs are written only once the key and type have matched.
        return _get(key, VT_VECTOR | VT_UI1, [&](const PROPVARIANT& value) {
            *bytes = shareTaskMemory(value.caub.pElems);
            *size = value.caub.cElems;
            return S_OK;
        });
    }
    HRESULT SetIPortableDevicePropVariantCollectionValue(REFPROPERTYKEY key,
                                                         IPortableDevicePropVariantCollection* collection) override {
        if (collection == nullptr) return E_POINTER;
        // The reference is taken before the slot is cleared, so storing the same collection again
        // cannot release it to zero in between. The collection is shared, not copied: items added
        // to it later are seen by whoever reads this key.
        collection->AddRef();
        std::lock_guard lock(_mutex);
        PROPVARIANT& value = _slot(key).set();
        value.vt = VT_UNKNOWN;
        value.punkVal = collection;
        return S_OK;
    }
    HRESULT GetIPortableDevicePropVariantCollectionValue(REFPROPERTYKEY key,
                                                         IPortableDevicePropVariantCollection** collection) override {
        if (collection == nullptr) return E_POINTER;
        return _get(key, VT_UNKNOWN, [&](const PROPVARIANT& value) {
            if (value.punkVal == nullptr) return E_UNEXPECTED;
            // QueryInterface gives the caller a counted reference of its own and fails if the
            // stored object is not such a collection, which can happen because SetValue accepts
            // any VT_UNKNOWN.
            return value.punkVal->QueryInterface(IID_IPortableDevicePropVariantCollection,
                                                 reinterpret_cast<void**>(collection));
        });
    }
    HRESULT RemoveValue(REFPROPERTYKEY key) override {
        // Stands before the lock so that it is destroyed after the unlock. It takes a copy of the
        // value, so the erase below does not release the last reference to a collection while the
        // mutex is held.
        Value gone;
        std::lock_guard lock(_mutex);
        const auto found =
            std::find_if(_entries.begin(), _entries.end(), [&](const auto& e) { return e.first == key; });
        if (found == _entries.end()) return NotFound;
        gone = found->second;
        _entries.erase(found);
        return S_OK;
    }
    HRESULT Clear() override {
        std::vector<std::pair<PROPERTYKEY, Value>> gone;
        std::lock_guard lock(_mutex);
        gone.swap(_entries);
        return S_OK;
    }

private:
    // The caller must hold `_mutex`, and the pointer is good only until the entries next change.
    const Value* _find(REFPROPERTYKEY key) const {
        const auto found =
            std::find_if(_entries.begin(), _entries.end(), [&](const auto& e) { return e.first == key; });
        return found == _entries.end() ? nullptr : &found->second;
    }
    // Finds the entry for the key or appends an empty one, which keeps keys unique. The caller
    // must hold `_mutex` and finish with the reference before another append, as growth moves the
    // entries elsewhere.
    Value& _slot(REFPROPERTYKEY key) {
        const auto found =
            std::find_if(_entries.begin(), _entries.end(), [&](const auto& e) { return e.first == key; });
        if (found != _entries.end()) return found->second;
        return _entries.emplace_back(key, Value()).second;
    }
    // `fill` runs under the lock on a variant just cleared and given its type. It must set the
    // member that fits `type`, and must not call back into this object, which would deadlock.
    template <typename Fill>
    HRESULT _set(REFPROPERTYKEY key, VARTYPE type, Fill fill) {
        std::lock_guard lock(_mutex);
        PROPVARIANT& value = _slot(key).set();
        value.vt = type;
        fill(value);
        return S_OK;
    }
    template <typename Read>
    HRESULT _get(REFPROPERTYKEY key, VARTYPE type, Read read) const {
        std::lock_guard lock(_mutex);
        const Value* found = _find(key);
        if (found == nullptr) return NotFound;
        // No conversion is made: 5 stored with SetUnsignedIntegerValue is VT_UI4, and
        // GetUnsignedLargeIntegerValue, which asks for VT_UI8, gets DISP_E_TYPEMISMATCH.
        if (found->get().vt != type) return DISP_E_TYPEMISMATCH;
        // `read` also runs under the lock, so the value cannot be replaced while it is being
        // copied out.
        return read(found->get());
    }

    // Released outside it: a collection's last reference may go with a value.
    mutable std::mutex _mutex; // guards `_entries`; a leaf
    std::vector<std::pair<PROPERTYKEY, Value>> _entries;
};

} // namespace

HRESULT createPortableDeviceValues(REFIID iid, void** object) {
    return createComObject<PortableDeviceValues>(iid, object);
}

HRESULT createPropVariantCollection(REFIID iid, void** object) {
    return createComObject<PropVariantCollection>(iid, object);
}

} // namespace winplatform
