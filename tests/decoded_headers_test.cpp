// Header words and parameters of every corpus message decoded by the
// library and by Python's email package (tests/decoded_headers.py): the same
// text, except for the items listed below with the reason.
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "mox.h"
#include "programs.h"

namespace {

// Turns each pair of hex digits into one byte, so "4a62" gives the two bytes 0x4a and 0x62; a
// trailing odd digit is dropped and an empty string gives no bytes.
std::string from_hex(const std::string &hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// Reads the script's whole output through popen in 4096-byte blocks; if popen fails the text is
// empty, and the test then fails its row counts rather than passing.
std::string run_python()
{
    std::string command = "python3 '" + std::string(MOX_SOURCE_DIR) +
                          "/tests/decoded_headers.py' '" + moxtest::corpus_dir() + "'";
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char block[4096];
    size_t n;
    while ((n = fread(block, 1, sizeof block, pipe)) > 0)
        out.append(block, n);
    // A nonzero exit status is recorded as a failure, but what the script printed is still
    // returned and compared.
    EXPECT_EQ(pclose(pipe), 0);
    return out;
}

// Where the two readings differ, by message and input: what the library
// gives, and why.
struct Known {
    const char *message;
    // Matched against the start of the decoded input, so one entry covers a whole header or word
    // list.
    const char *input_prefix;
    const char *ours; // what the library gives
    const char *reason;
};

// Every entry must be matched at least once in a run, or the test reports that it no longer
// differs.
const Known kKnown[] = {
    {"mime4j/mimetools-testmsgs/intl.msg",
     "=?US-ASCII?Q?Keith_Moore?= <",
     "Keith Moore <moore@cs.utk.edu>",
     "make_header puts a second space between a word and the text after it"},
    {"mime4j/mimetools-testmsgs/intl.msg",
     "=?ISO-8859-1?B?SWYgeW91IGNhbiByZWFkIHRoaXMgeW8=?=",
     "If you can read this you understand the example... so, cool!",
     "make_header puts a space between words in different charsets; RFC 2047 §6.2 drops "
     "the white space between adjacent words"},
    {"mime4j/mimetools-testmsgs/multi-2evil.msg",
     "content-disposition: inline; filename=",
     "/evil/because:ofpath3d-=?ISO-8859-1?Q?=63?=om=?US-ASCII*EN?Q?pr?=ess.gif",
     "the header parser resolves backslash pairs in quoted strings (RFC 5322 quoted-pair); "
     "Python keeps the backslashes"},
};

// The first entry whose message is equal and whose prefix starts the input; rfind at position 0 is
// a prefix test, and nullptr means the difference is unexpected.
const Known *known(const std::string &message, const std::string &input)
{
    for (const Known &k : kKnown)
        if (message == k.message && input.rfind(k.input_prefix, 0) == 0)
            return &k;
    return nullptr;
}

TEST(DecodedHeaders, AgreeWithPythonOnTheCorpus)
{
    if (moxtest::corpus_messages().empty())
        GTEST_SKIP() << "no corpus at ../shared/corpus";
    if (std::system("python3 -c 'import email' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 with the email package is not available";
    std::istringstream rows(run_python());
    std::string row;
    size_t words = 0, params = 0;
    // Only the keys matter: the end of the test checks that each entry was met.
    std::map<const Known *, int> met;
    while (std::getline(rows, row)) {
        std::istringstream fields(row);
        std::string message, kind, name, input_hex, want_hex;
        // A row holds tab-separated fields: message, kind, parameter name, input hex and expected
        // hex; the first four must be present.
        ASSERT_TRUE(std::getline(fields, message, '\t') && std::getline(fields, kind, '\t') &&
                    std::getline(fields, name, '\t') && std::getline(fields, input_hex, '\t'))
            << row;
        std::getline(fields, want_hex); // empty for an empty text
        const std::string input = from_hex(input_hex);
        SCOPED_TRACE(message + ": " + input.substr(0, 120));
        std::string ours;
        bool found = true;
        // "words" rows decode the whole input as encoded words; other rows parse it as a header
        // and decode the named parameter, which may be absent.
        if (kind == "words") {
            ++words;
            size_t length = 0;
            char *text = mox_decode_words(input.data(), input.size(), &length, nullptr);
            ASSERT_NE(text, nullptr);
            ours.assign(text, length);
            free(text);
        } else {
            ++params;
            mox_header *h = mox_header_parse(input.c_str());
            ASSERT_NE(h, nullptr);
            size_t length = 0;
            char *text = mox_param_decode(h, name.c_str(), &length, nullptr);
            found = text != nullptr;
            if (found)
                ours.assign(text, length);
            free(text);
            mox_header_free(h);
        }
        // "-" means Python found no such parameter.
        const bool python_found = want_hex != "-";
        const std::string theirs = python_found ? from_hex(want_hex) : "";
        // Agreement needs presence and text to match; a parameter absent on both sides compares ""
        // with "".
        if (found == python_found && ours == theirs)
            continue;
        const Known *k = known(message, input);
        // An unlisted difference stops the test and prints both readings.
        ASSERT_NE(k, nullptr) << "library: " << (found ? ours : "(none)")
                              << "\nPython:  " << (python_found ? theirs : "(none)");
        ++met[k];
        EXPECT_EQ(ours, k->ours) << k->reason;
    }
    EXPECT_GT(words, 0u);
    EXPECT_GT(params, 0u);
    // A listed difference that never appeared fails here.
    for (const Known &k : kKnown)
        EXPECT_TRUE(met.count(&k)) << "no longer differs: " << k.message << ": " << k.input_prefix;
}

} // namespace
