// The body of every leaf part of every corpus message decoded by the
// streaming transfer decoder (fed whole and line by line) and by Python's
// get_payload(decode=True) (tests/decoded_payloads.py): the same bytes,
// except for the parts listed below with the reason.
#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "mox.h"
#include "mox.hpp"
#include "programs.h"

namespace {

std::string from_hex(const std::string &hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

std::string lf_only(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] != '\r' || i + 1 == text.size() || text[i + 1] != '\n')
            out += text[i] == '\r' ? '\n' : text[i];
    return out;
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

// Python's rows, read once for the tests below.
struct Row {
    std::string message, number, cte, raw, want;
    std::string file_name; // "-" when Python finds none
    std::string charset;   // lower case; "-" when Python finds none
};

const std::vector<Row> &python_rows()
{
    static const std::vector<Row> rows = [] {
        std::vector<Row> read;
        std::string command = "python3 '" + std::string(MOX_SOURCE_DIR) +
                              "/tests/decoded_payloads.py' '" + moxtest::corpus_dir() + "'";
        moxtest::RunResult python = moxtest::run_shell(command);
        EXPECT_EQ(python.status, 0) << command;
        std::istringstream lines(python.out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            Row r;
            std::string raw_hex, want_hex, name_hex;
            if (std::getline(fields, r.message, '\t') && std::getline(fields, r.number, '\t') &&
                std::getline(fields, r.cte, '\t') && std::getline(fields, raw_hex, '\t') &&
                std::getline(fields, want_hex, '\t') && std::getline(fields, name_hex, '\t') &&
                std::getline(fields, r.charset)) {
                r.raw = from_hex(raw_hex.substr(1));
                r.want = from_hex(want_hex.substr(1));
                r.file_name = name_hex == "-" ? "-" : from_hex(name_hex.substr(1));
                read.push_back(std::move(r));
            } else {
                ADD_FAILURE() << "unreadable row: " << line.substr(0, 200);
            }
        }
        return read;
    }();
    return rows;
}

bool python_available()
{
    return std::system("python3 -c 'import email' >/dev/null 2>&1") == 0;
}

TEST(DecodedPayloads, AgreeWithPythonOnTheCorpus)
{
    if (moxtest::corpus_messages().empty())
        GTEST_SKIP() << "no corpus at ../shared/corpus";
    if (!python_available())
        GTEST_SKIP() << "python3 with the email package is not available";
    size_t parts = 0;
    std::set<const Known *> met;
    for (const Row &row : python_rows()) {
        const std::string &message = row.message, &number = row.number, &raw = row.raw,
                          &want = row.want;
        std::string cte = row.cte;
        ++parts;
        SCOPED_TRACE(message + " part " + number + " (" + cte + ")");
        for (char &c : cte)
            if (c == '_')
                c = ' ';
        const int32_t encoding =
            mox_content_code(cte == "-" ? nullptr : cte.c_str(), MOX_TABLE_ENCODING);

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

// Messages that the walk cuts otherwise than Python although both number
// their leaves alike (see also the record agreement test).
struct CutOtherwise {
    const char *message;
    const char *reason;
};

const CutOtherwise kCutOtherwise[] = {
    {"mime4j/testmsgs/obsolete.msg",
     "fields with blanks before the colon (RFC 5322 section 4.5's obsolete syntax) stay fields, "
     "as GMime reads them; Python ends the header block at the first of them"},
    {"mime4j/testmsgs/multipartemptypart.msg",
     "a separator followed at once by the closing line: one empty part (RFC 2046 section 5.1.1); "
     "Python reads the epilogue as the part's text, GMime finds no part"},
};

// File names and charsets that differ from Python's on purpose.
struct FieldDiffers {
    const char *message;
    int part;
    const char *field; // "file name" or "charset"
    const char *reason;
};

const FieldDiffers kFieldsDiffer[] = {
    {"mime4j/mimetools-testmsgs/multi-2evil.msg",
     2,
     "file name",
     "the quoted name holds backslash escapes, which RFC 5322 quoted-pairs remove and Python "
     "keeps, and encoded words glued to text, which the library decodes as mail programs do "
     "and Python leaves as they stand"},
    {"mimekit/compliance/multiple-content-types.eml",
     0,
     "charset",
     "of two Content-Type headers the last counts, as for the part's type; Python reads the "
     "first for the charset"},
};

// The leaf parts reached by the C++ walk and decoded by decoded(): the
// bytes Python gives.  Python's walk number 0 is the message itself and k
// the k-th part of the model's walk, containers counted in both.
// A message whose leaves the two walks number differently is passed over;
// one they number alike but cut differently is listed above, and the
// parts whose decoding differs in kKnown.  Python reads the message with
// universal newlines, so its lines end in LF: quoted-printable is decoded
// with LF hard breaks, and in what is neither that nor base64 every CR LF
// and lone CR is read as LF.
TEST(DecodedPayloads, WalkDecodesEachPartAsPythonDoes)
{
    if (moxtest::corpus_messages().empty())
        GTEST_SKIP() << "no corpus at ../shared/corpus";
    if (!python_available())
        GTEST_SKIP() << "python3 with the email package is not available";
    std::map<std::string, std::map<int, const Row *>> by_message;
    for (const Row &row : python_rows())
        by_message[row.message][std::stoi(row.number)] = &row;

    size_t compared = 0, walks_differ = 0;
    std::set<std::string> cut_otherwise_met;
    for (const auto &[message, rows] : by_message) {
        SCOPED_TRACE(message);
        const std::string text = moxtest::read_file(moxtest::corpus_dir() + "/" + message);
        auto opened = mox::parser::from_memory(text);
        ASSERT_TRUE(opened);
        std::map<int, std::string> leaves, names, charsets;
        // The encoding is known once decoded() has read the headers.
        auto decode = [&](int number, auto &item) {
            std::string &bytes = leaves[number];
            for (std::string_view chunk :
                 item.decoded(mox::content_form::bytes, mox::line_breaks::lf))
                bytes += chunk;
            names[number] = std::string(item.file_name().value_or("-"));
            // Python's get_content_charset() is the parameter as written
            // (charset() adds RFC 2045's us-ascii for text without one).
            std::string charset = "-";
            if (auto given = item.param("content-type", "charset"); given && *given)
                charset = (*given)->to_string();
            for (char &c : charset)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            charsets[number] = charset;
            const mox::encoding encoding = item.encoding();
            if (encoding != mox::encoding::base64 && encoding != mox::encoding::quoted_printable)
                bytes = lf_only(bytes);
        };
        for (mox::header h : opened->headers())
            (void)h;
        if (!opened->is_multipart())
            decode(0, *opened);
        for (const mox::part &part : opened->parts())
            if (!part.is_multipart())
                decode(static_cast<int>(part.number()), part);

        bool same_leaves = leaves.size() == rows.size();
        for (const auto &[number, row] : rows)
            same_leaves = same_leaves && leaves.count(number);
        if (!same_leaves) {
            ++walks_differ;
            continue;
        }
        const CutOtherwise *cut = nullptr;
        for (const CutOtherwise &c : kCutOtherwise)
            if (message == c.message)
                cut = &c;
        bool differs = false;
        for (const auto &[number, row] : rows) {
            ++compared;
            for (const auto &[field, ours, python] :
                 {std::tuple<std::string, std::string, std::string>{
                      "file name", names[number], row->file_name},
                  {"charset", charsets[number], row->charset}}) {
                const FieldDiffers *listed = nullptr;
                for (const FieldDiffers &f : kFieldsDiffer)
                    if (message == f.message && number == f.part && field == f.field)
                        listed = &f;
                if (listed != nullptr)
                    EXPECT_NE(ours, python) << "no longer differs: " << listed->reason;
                else
                    EXPECT_EQ(ours, python) << field << " of part " << number;
            }
            if (leaves[number] == row->want)
                continue;
            differs = true;
            bool known = cut != nullptr;
            for (const Known &k : kKnown)
                known = known || (message == k.message && number == k.part);
            EXPECT_TRUE(known) << "part " << number
                               << " differs from Python: " << leaves[number].size()
                               << " bytes against " << row->want.size();
        }
        if (cut != nullptr) {
            EXPECT_TRUE(differs) << "no longer differs: " << cut->reason;
            cut_otherwise_met.insert(message);
        }
    }
    EXPECT_GT(compared, 0u);
    for (const CutOtherwise &c : kCutOtherwise)
        EXPECT_TRUE(cut_otherwise_met.count(c.message))
            << c.message << ": no longer compared (the walks number its leaves differently)";
    std::printf("%zu parts compared; %zu messages whose leaves the walks number differently\n",
                compared,
                walks_differ);
}

} // namespace
