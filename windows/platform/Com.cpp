#include "platform/Com.h"

namespace {

struct Apartment {
    int model = -1;
    int joins = 0;
};
thread_local Apartment tApartment;

} // namespace

HRESULT CoInitializeEx(LPVOID, DWORD coInit) {
    const int model = (coInit & COINIT_APARTMENTTHREADED) != 0 ? static_cast<int>(COINIT_APARTMENTTHREADED)
                                                               : static_cast<int>(COINIT_MULTITHREADED);
    if (tApartment.joins > 0 && tApartment.model != model) {
        return RPC_E_CHANGED_MODE;
    }
    tApartment.model = model;
    return tApartment.joins++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
    if (tApartment.joins > 0 && --tApartment.joins == 0) {
        tApartment.model = -1;
    }
}

int currentComApartmentForTesting() { return tApartment.model; }
