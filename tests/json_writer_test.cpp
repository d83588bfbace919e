// The record writer's JSON: escaping and replacement rules case by case,
// structure and commas, random bytes through both an independent reader and
// Python's json module, and every allocation failure.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_fail.h"
#include "buffers.h"
#include "json_check.h"
#include "programs.h"
#include "record/json_writer.h"

namespace {

using mox_internal::JsonWriter;
using moxtest::BufferPtr;
using moxtest::content;

// Writes one JSON string value into a fresh buffer and returns the buffer's whole text, so each
// result holds only the quoted string.
std::string write_string(const std::string &bytes)
{
    BufferPtr out;
    JsonWriter json(out.buffer);
    json.string(bytes);
    EXPECT_TRUE(json.ok());
    return content(out.buffer);
}

struct StringCase {
    std::string input;
    std::string expected; // the JSON text
    const char *why;
};

// The UTF-8 encoding of U+FFFD, the replacement character that the writer puts in place of bytes
// that are not valid UTF-8.
const std::string kFFFD = "\xef\xbf\xbd";

// For invalid input, the rule is one U+FFFD per maximal invalid prefix. "\xe2\x82A": E2 opens a
// three-byte form, 82 is a valid continuation and A ends it early, so this gives one U+FFFD and
// then A. "\xe0\x80\xaf": E0 must be followed by A0..BF, so 80 already fails and each of the three
// bytes is replaced.
const StringCase kStrings[] = {
    {"", R"("")", "empty"},
    {"plain text, longer than eight bytes", R"("plain text, longer than eight bytes")", "copied"},
    {"a\"b\\c/d", R"("a\"b\\c/d")", "quote and backslash escaped, solidus not"},
    {"l1\nl2\r\n\tx", R"("l1\nl2\r\n\tx")", "short escapes"},
    {std::string("\0\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f\u007f")", "other C0 controls, DEL"},
    {"\xc2\x80\xc2\x9f\xc2\xa0", "\"\\u0080\\u009f\xc2\xa0\"", "C1 controls escaped, NBSP not"},
    {"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xa7",
     "\"\\u2028\\u2029\xe2\x80\xa7\"",
     "line and paragraph separators escaped for JavaScript"},
    {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\xa7",
     "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\xa7\"",
     "valid UTF-8 of every length copied"},
    {"\xef\xbf\xbd\xef\xbb\xbf", "\"\xef\xbf\xbd\xef\xbb\xbf\"", "U+FFFD and BOM are ordinary"},
    {"\x80", "\"" + kFFFD + "\"", "lone continuation byte"},
    {"a\xff"
     "b",
     "\"a" + kFFFD + "b\"",
     "byte never in UTF-8"},
    {"\xc0\xaf", "\"" + kFFFD + kFFFD + "\"", "overlong lead: each byte replaced"},
    {"\xe0\x80\xaf", "\"" + kFFFD + kFFFD + kFFFD + "\"", "overlong three-byte form"},
    {"\xed\xa0\x80", "\"" + kFFFD + kFFFD + kFFFD + "\"", "encoded surrogate"},
    {"\xf4\x90\x80\x80", "\"" + kFFFD + kFFFD + kFFFD + kFFFD + "\"", "above U+10FFFF"},
    {"\xf5\x80", "\"" + kFFFD + kFFFD + "\"", "lead byte beyond F4"},
    {"\xe2\x82"
     "A",
     "\"" + kFFFD + "A\"",
     "truncated sequence is one U+FFFD"},
    {"\xf0\x9f\x93", "\"" + kFFFD + "\"", "truncated at the end"},
    {"\xf0\x9f\x93\"", "\"" + kFFFD + "\\\"\"", "truncated before a quote"},
    {"\xe2\x80\n", "\"" + kFFFD + "\\n\"", "truncated before a control"},
};

TEST(JsonWriter, Strings)
{
    // Each case is checked three ways: the exact text, validity under the independent reader, and
    // that the decoded string equals the reference replacement of the input.
    for (const StringCase &c : kStrings) {
        const std::string got = write_string(c.input);
        EXPECT_EQ(got, c.expected) << c.why;
        moxtest::JsonCheck check(got);
        ASSERT_TRUE(check.valid()) << c.why << ": " << check.error;
        EXPECT_EQ(check.strings.at(0), moxtest::utf8_replaced(c.input)) << c.why;
    }
}

// Every byte value alone and after each lead byte, against the independent
// replacement rule.
TEST(JsonWriter, EveryBytePair)
{
    for (int a = 0; a < 256; ++a) {
        // A lead byte (a >= 0xc0) is paired with all 256 second bytes. Any other first byte steps
        // by 255, so b is only 0 and 255. That gives 192*2 + 64*256 = 16768 inputs.
        for (int b = 0; b < 256; b += a >= 0xc0 ? 1 : 255) {
            const std::string input{static_cast<char>(a), static_cast<char>(b)};
            moxtest::JsonCheck check(write_string(input));
            ASSERT_TRUE(check.valid()) << a << " " << b << ": " << check.error;
            ASSERT_EQ(check.strings.at(0), moxtest::utf8_replaced(input)) << a << " " << b;
        }
    }
}

// The writer places commas itself between members and elements, never after an opening bracket or
// brace, and never around raw text. That is why "}\n[]" has no comma.
TEST(JsonWriter, StructureAndCommas)
{
    BufferPtr out;
    JsonWriter json(out.buffer);
    json.begin_object();
    json.key("a");
    json.number(int64_t{-5});
    json.key("list");
    json.begin_array();
    json.boolean(true);
    json.boolean(false);
    json.null();
    // A null C string is written as JSON null, as the expected text shows.
    json.string(static_cast<const char *>(nullptr));
    json.string("x");
    json.begin_object();
    json.end_object();
    json.begin_array();
    json.end_array();
    // The extreme 64-bit values must appear in full, with no rounding through floating point.
    json.number(std::numeric_limits<uint64_t>::max());
    json.number(std::numeric_limits<int64_t>::min());
    json.end_array();
    json.key("k\"ey");
    json.number(1.5);
    json.key("nan");
    // NaN has no JSON form, so the writer emits null.
    json.number(std::nan(""));
    json.end_object();
    json.raw("\n");
    json.begin_array();
    json.end_array();
    json.raw("\n");
    ASSERT_TRUE(json.ok());
    EXPECT_EQ(content(out.buffer),
              R"({"a":-5,"list":[true,false,null,null,"x",{},[],18446744073709551615,)"
              R"(-9223372036854775808],"k\"ey":1.5,"nan":null})"
              "\n[]\n");
}

// Text already in the buffer stays; the writer appends after it.
TEST(JsonWriter, AppendsToWhatIsThere)
{
    BufferPtr out;
    // Seven bytes of existing text, which must stay in front of the writer's output.
    ASSERT_TRUE(mox_buffer_append(out.buffer, "prefix ", 7));
    JsonWriter json(out.buffer);
    json.string(std::string(5000, 'x'));
    ASSERT_TRUE(json.ok());
    EXPECT_EQ(content(out.buffer), "prefix \"" + std::string(5000, 'x') + "\"");
    // The buffer must keep a NUL byte at data[length] after appending, so its data can still be
    // read as a C string.
    EXPECT_EQ(out->data[out->length], '\0');
}

// Random byte strings, biased towards UTF-8 lead and continuation bytes
// and the bytes that need escapes.
std::vector<std::string> random_strings(unsigned seed, size_t count)
{
    // A fixed seed makes the inputs the same on every run. Seeds 1 and 2 give the two readers
    // different sets.
    std::mt19937 rng(seed);
    // The explicit length keeps the leading NUL byte. The plain literal that follows is appended
    // up to its own terminator.
    const std::string alphabet = std::string("\x00\x01\x1f \"\\/a~\x7f", 10) +
                                 "\x80\x8f\x9f\xa0\xa8\xa9\xbf\xc0\xc1\xc2\xdf\xe0\xe2\xed\xef"
                                 "\xf0\xf4\xf5\xff\n\r\t";
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) {
        std::string s;
        const size_t length = rng() % 40;
        for (size_t k = 0; k < length; ++k)
            s += (rng() % 4 == 0) ? static_cast<char>(rng() % 256)
                                  : alphabet[rng() % alphabet.size()];
        out.push_back(s);
    }
    return out;
}

TEST(JsonWriter, RandomBytesReadBackByTheIndependentReader)
{
    for (const std::string &s : random_strings(1, 20000)) {
        moxtest::JsonCheck check(write_string(s));
        ASSERT_TRUE(check.valid()) << check.error;
        ASSERT_EQ(check.strings.at(0), moxtest::utf8_replaced(s));
    }
}

// The same check by Python: each line is a record holding the input's hex
// and its JSON string; Python's json reads every line strictly and compares
// with bytes.decode("utf-8", "replace").
TEST(JsonWriter, RandomBytesReadBackByPython)
{
    // The test is skipped unless python3 runs and can import json.
    if (std::system("python3 -c 'import json' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 is not available";
    BufferPtr out;
    JsonWriter json(out.buffer);
    const std::vector<std::string> inputs = random_strings(2, 5000);
    for (const std::string &s : inputs) {
        // The input travels as hex, which is plain ASCII, so Python recovers the exact bytes
        // however invalid they are.
        static const char kHexDigits[] = "0123456789abcdef";
        std::string hex;
        for (unsigned char c : s) {
            hex += kHexDigits[c >> 4];
            hex += kHexDigits[c & 15];
        }
        json.begin_object();
        json.key("hex");
        json.string(hex);
        json.key("value");
        json.string(s);
        json.end_object();
        // One object per line, so the script can parse each line on its own.
        json.raw("\n");
    }
    ASSERT_TRUE(json.ok());
    const std::string path = moxtest::write_temp_file(content(out.buffer), "records.jsonl");
    // Opening the file with errors='strict' makes Python fail if the writer ever emitted invalid
    // UTF-8. The script also rejects raw U+2028 and U+2029, and it prints the number of lines it
    // read.
    const std::string script = "import json, sys\n"
                               "n = 0\n"
                               "for line in open(sys.argv[1], encoding='utf-8', errors='strict'):\n"
                               "    r = json.loads(line)\n"
                               "    want = bytes.fromhex(r['hex']).decode('utf-8', 'replace')\n"
                               "    assert r['value'] == want, (r['hex'], r['value'], want)\n"
                               "    assert '\\u2028' not in line and '\\u2029' not in line\n"
                               "    n += 1\n"
                               "print(n)\n";
    const std::string script_path = moxtest::write_temp_file(script, "check.py");
    // Both paths are single-quoted for the shell. Stderr is merged so that a Python traceback ends
    // up in said.
    const std::string command = "python3 '" + script_path + "' '" + path + "' 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string said;
    char chunk[512];
    while (fgets(chunk, sizeof chunk, pipe) != nullptr)
        said += chunk;
    // A failed assertion in the script gives a nonzero exit status. The printed count then proves
    // that every record was read.
    EXPECT_EQ(pclose(pipe), 0) << said;
    EXPECT_EQ(said, std::to_string(inputs.size()) + "\n");
}

// A failed allocation leaves a prefix of the full text and ok() false;
// nothing is appended after it.
TEST(JsonWriter, AllocationFailureLeavesAPrefix)
{
    // Forty strings of 0 to 1443 'a' bytes, each ending in an invalid byte and a newline,
    // interleaved with numbers. This makes enough output for the allocation sweep to hit many
    // points.
    auto write = [](mox_buffer *buffer) {
        JsonWriter json(buffer);
        json.begin_array();
        for (int i = 0; i < 40; ++i) {
            json.string(std::string(static_cast<size_t>(i) * 37, 'a') + "\xff\n");
            json.number(int64_t{i});
        }
        json.end_array();
        return json.ok();
    };
    BufferPtr full;
    // Reference run without injected failures, used to judge each failing run.
    ASSERT_TRUE(write(full.buffer));
    const std::string expected = content(full.buffer);
    moxtest::alloc_sweep([&](long k) {
        mox_buffer *buffer = mox_buffer_new();
        // The failing allocation may be the buffer itself, and then there is nothing to check.
        if (buffer == nullptr)
            return;
        const bool ok = write(buffer);
        const std::string got = content(buffer);
        // A run that still reports ok must produce the full text. Otherwise its output must be an
        // exact prefix of it, with nothing written after the failure.
        if (ok)
            EXPECT_EQ(got, expected) << k;
        else
            EXPECT_EQ(got, expected.substr(0, got.size())) << k;
        mox_buffer_free(buffer);
    });
}

} // namespace
