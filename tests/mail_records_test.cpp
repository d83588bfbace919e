// The reference records script (tests/reference/mail_records.py): body part
// selection as RFC 8621 section 4.1.4 chooses, mbox offsets and sizes, and
// the whole corpus read without an error record and as valid JSON.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "body_selection_cases.h"
#include "json_check.h"
#include "programs.h"

namespace {

const std::string kScript = std::string(MOX_SOURCE_DIR) + "/tests/reference/mail_records.py";

bool have_python()
{
    return std::system("python3 -c 'import email, mailbox' >/dev/null 2>&1") == 0;
}

// One summary line per record: the part ids of textBody, htmlBody and
// attachments, and hasAttachment.
const char *kSummary =
    "import json, sys\n"
    "for line in sys.stdin:\n"
    "    r = json.loads(line)\n"
    "    ids = lambda parts: ','.join(p['partId'] for p in parts)\n"
    "    print('text=%s html=%s att=%s has=%s' % (ids(r['textBody']), ids(r['htmlBody']),\n"
    "          ids(r['attachments']), str(r['hasAttachment']).lower()))\n";

TEST(MailRecords, BodySelectionFollowsRfc8621)
{
    if (!have_python())
        GTEST_SKIP() << "python3 with the email package is not available";
    for (const moxtest::SelectionCase &c : moxtest::body_selection_cases()) {
        const std::string path = moxtest::write_temp_file(c.message, "message.eml");
        const std::string summary = moxtest::write_temp_file(kSummary, "summary.py");
        const moxtest::RunResult r = moxtest::run_shell("python3 '" + kScript + "' '" + path +
                                                        "' | python3 '" + summary + "'");
        EXPECT_EQ(r.out, std::string(c.expected) + "\n") << c.why;
    }
}

TEST(MailRecords, MboxOffsetsSizesAndFields)
{
    if (!have_python())
        GTEST_SKIP() << "python3 with the email package is not available";
    // The second message follows without an empty line; the third has CR LF.
    const std::string mbox = "From a@example.com Sat Dec 12 10:00:00 2026\n"
                             "From: =?utf-8?q?J=C3=B6rg?= <j@example.com>\n"
                             "Subject: =?iso-8859-1?q?caf=E9?=\n"
                             "Date: Tue, 1 Jul 2003 10:52:37 -0000\n"
                             "\n"
                             "one\n"
                             "From b@example.com Sat Dec 12 10:00:01 2026\n"
                             "Subject: two\n"
                             "Date: 21 Nov 97 09:55:06 GMT\n"
                             "\n"
                             "two\n"
                             "\n"
                             "From c@example.com Sat Dec 12 10:00:02 2026\r\n"
                             "Subject: three\r\n"
                             "\r\n"
                             "three\r\n";
    const std::string path = moxtest::write_temp_file(mbox, "archive.mbox");
    const std::string show = moxtest::write_temp_file(
        "import json, sys\n"
        "for line in sys.stdin:\n"
        "    r = json.loads(line)\n"
        "    print(r['source']['offset'], r['size'], r['subject'], r['sentAt'],\n"
        "          [(a['name'], a['email']) for a in r['from'] or []])\n",
        "show.py");
    const moxtest::RunResult r =
        moxtest::run_shell("python3 '" + kScript + "' '" + path + "' | python3 '" + show + "'");
    // Sizes: 163 - 44 (the first "From " line); 255 - 163 - 44 less the
    // empty line before the next "From "; 325 - 255 - 45.
    EXPECT_EQ(r.out,
              "0 119 café 2003-07-01T10:52:37-00:00 [('Jörg', 'j@example.com')]\n"
              "163 47 two 1997-11-21T09:55:06+00:00 []\n"
              "255 25 three None []\n");
    // The same archive on standard input.
    const moxtest::RunResult piped =
        moxtest::run_shell("python3 '" + kScript + "' < '" + path + "' | python3 '" + show + "'");
    EXPECT_EQ(piped.out, r.out);
}

// Every file of the corpus gives one record, each a valid JSON text, and no
// message is an error.
TEST(MailRecords, WholeCorpusWithoutErrors)
{
    if (!have_python())
        GTEST_SKIP() << "python3 with the email package is not available";
    const std::vector<std::string> files = moxtest::corpus_messages();
    if (files.empty())
        GTEST_SKIP() << "the shared corpus is absent";
    std::string list;
    for (const std::string &f : files)
        list += f + "\n";
    const std::string list_path = moxtest::write_temp_file(list, "files.txt");
    const moxtest::RunResult r =
        moxtest::run_shell("python3 '" + kScript + "' --files-from '" + list_path + "'");
    EXPECT_EQ(r.status, 0);
    size_t records = 0, start = 0;
    while (start < r.out.size()) {
        const size_t end = r.out.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "unterminated last line";
        const std::string line = r.out.substr(start, end - start);
        moxtest::JsonCheck check(line);
        EXPECT_TRUE(check.valid()) << check.error << ": " << line.substr(0, 200);
        EXPECT_EQ(line.find("{\"error\""), std::string::npos) << line.substr(0, 300);
        ++records;
        start = end + 1;
    }
    EXPECT_EQ(records, files.size());
}

} // namespace
