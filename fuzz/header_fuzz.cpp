// Parses one logical header line and reads every field of the record.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "exact.h"
#include "mox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<char> text = moxfuzz::exact_text(data, size);
    const char *line = text.data();
    mox_header *h = mox_header_parse(line);
    if (!h)
        return 0;
    size_t total = 0;
    if (h->name)
        total += strlen(h->name) + strlen(h->value) + strlen(h->raw);
    if (h->raw && strcmp(h->raw, line) != 0)
        abort(); // raw is an exact copy of the line
    if (h->params) {
        for (mox_param *p = h->params->next; p; p = p->next) {
            if (!p->name && !p->value)
                abort(); // every parameter has a name or a value
            total += p->name ? strlen(p->name) : 0;
            total += p->value ? strlen(p->value) : 0;
        }
        mox_param_lookup(h, "boundary");
        mox_param_lookup(h, "name");
    }
    mox_content_code(h->value, MOX_TABLE_CONTENT_TYPE);
    mox_header_free(h);
    return total == SIZE_MAX ? 1 : 0;
}
