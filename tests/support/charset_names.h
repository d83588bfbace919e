// Every charset name the library takes: the labels of its own table, then
// every name the system's iconv lists (`iconv -l`), which the library hands
// to iconv as they stand.  Each name once, ignoring case.
#ifndef MOX_TEST_CHARSET_NAMES_H
#define MOX_TEST_CHARSET_NAMES_H

#include <cctype>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "decode/charset_internal.h"

namespace moxtest {

inline std::vector<std::string> every_charset_name()
{
    std::vector<std::string> names;
    std::set<std::string> seen;
    auto add = [&](std::string_view name) {
        std::string key;
        for (char c : name)
            key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!key.empty() && seen.insert(key).second)
            names.emplace_back(name);
    };
    for (std::string_view label : mox_internal::charset_table_labels())
        add(label);
    // One name a line, "ISO-8859-1//"; the trailing slashes are iconv's
    // suffix syntax, not part of the name.
    if (FILE *list = popen("iconv -l 2>/dev/null", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, list) != nullptr) {
            std::string_view name(line);
            while (!name.empty() && (name.back() == '\n' || name.back() == '/'))
                name.remove_suffix(1);
            add(name);
        }
        pclose(list);
    }
    return names;
}

} // namespace moxtest

#endif
