// The body of every leaf part of every corpus message decoded by the
// streaming transfer decoder (fed whole and line by line) and by Python's
// get_payload(decode=True) (tests/decoded_payloads.py): the same bytes,
// except for the parts listed below with the reason.
#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "mox.h"
#include "programs.h"

namespace {

std::string from_hex(const std::string &hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

int append(void *context, const char *bytes, size_t n)
{
    static_cast<std::string *>(context)->append(bytes, n);
    return 1;
}

struct Known {
    const char *message;
    int part;
    int flags; // what the decoder reports for it
    const char *reason;
};

const Known kKnown[] = {
    {"mail-parser/thirdparty/003.eml",
     4,
     0,
     "\"quoted-printable\" is followed by white space, which Python keeps in the value, so it "
     "does not know the encoding and returns the encoded text"},
    {"mime4j/mimetools-testmsgs/twopart.msg",
     2,
     0,
     "\"base64 \" has a trailing space: Python returns the encoded text, as above"},
    {"mimekit/compliance/invalid-content-transfer-encoding-multiple.eml",
     2,
     MOX_DECODE_DAMAGED,
     "the body \"<base64 content>\" is not base64: Python gives up and returns it as it is; "
     "the decoder decodes what it can and says the input was damaged"},
};

TEST(DecodedPayloads, AgreeWithPythonOnTheCorpus)
{
    if (moxtest::corpus_messages().empty())
        GTEST_SKIP() << "no corpus at ../shared/corpus";
    if (std::system("python3 -c 'import email' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 with the email package is not available";
    std::string command = "python3 '" + std::string(MOX_SOURCE_DIR) +
                          "/tests/decoded_payloads.py' '" + moxtest::corpus_dir() + "'";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char block[65536];
    size_t got;
    while ((got = fread(block, 1, sizeof block, pipe)) > 0)
        out.append(block, got);
    ASSERT_EQ(pclose(pipe), 0);

    std::istringstream rows(out);
    std::string row;
    size_t parts = 0;
    std::set<const Known *> met;
    while (std::getline(rows, row)) {
        std::istringstream fields(row);
        std::string message, number, cte, raw_hex, want_hex;
        ASSERT_TRUE(std::getline(fields, message, '\t') && std::getline(fields, number, '\t') &&
                    std::getline(fields, cte, '\t') && std::getline(fields, raw_hex, '\t') &&
                    std::getline(fields, want_hex))
            << row.substr(0, 200);
        ++parts;
        SCOPED_TRACE(message + " part " + number + " (" + cte + ")");
        for (char &c : cte)
            if (c == '_')
                c = ' ';
        const int32_t encoding =
            mox_content_code(cte == "-" ? nullptr : cte.c_str(), MOX_TABLE_ENCODING);
        const std::string raw = from_hex(raw_hex.substr(1)), want = from_hex(want_hex.substr(1));

        std::string whole, by_line;
        mox_decoder *d = mox_decoder_new(encoding, MOX_LINES_ASIS, append, &whole);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(mox_decoder_feed(d, raw.data(), raw.size()), 1);
        EXPECT_EQ(mox_decoder_finish(d), 1);
        const int flags = mox_decoder_flags(d);
        mox_decoder_free(d);

        d = mox_decoder_new(encoding, MOX_LINES_ASIS, append, &by_line);
        for (size_t at = 0; at < raw.size();) {
            size_t lf = raw.find('\n', at);
            size_t end = lf == std::string::npos ? raw.size() : lf;
            bool crlf = lf != std::string::npos && end > at && raw[end - 1] == '\r';
            mox_eol eol = lf == std::string::npos ? MOX_EOL_NONE : crlf ? MOX_EOL_CRLF : MOX_EOL_LF;
            mox_decoder_feed_line(d, raw.data() + at, end - at - (crlf ? 1 : 0), eol);
            at = end + 1;
        }
        mox_decoder_finish(d);
        mox_decoder_free(d);
        EXPECT_EQ(by_line, whole) << "line by line";

        if (whole == want)
            continue;
        const Known *k = nullptr;
        for (const Known &candidate : kKnown)
            if (message == candidate.message && number == std::to_string(candidate.part))
                k = &candidate;
        ASSERT_NE(k, nullptr) << "differs from Python: " << whole.size() << " bytes against "
                              << want.size();
        EXPECT_EQ(flags, k->flags) << k->reason;
        met.insert(k);
    }
    EXPECT_GT(parts, 0u);
    for (const Known &k : kKnown)
        EXPECT_TRUE(met.count(&k)) << "no longer differs: " << k.message << " part " << k.part;
}

} // namespace
