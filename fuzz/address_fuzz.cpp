// Splits an address list and checks the list's own bookkeeping.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "exact.h"
#include "mox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<char> text = moxfuzz::exact_text(data, size);
    mox_address_list *list = mox_address_list_parse(text.data());
    if (!list)
        return 0;
    uint64_t count = 0;
    for (mox_address *a = list->head->next; a; a = a->next) {
        ++count;
        if ((a->local == nullptr) != (a->domain == nullptr))
            abort(); // local part and domain come together
        if (a->name)
            (void)strlen(a->name);
    }
    if (count != list->count)
        abort();
    mox_address_list_free(list);
    return 0;
}
