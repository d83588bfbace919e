// Messages whose body parts RFC 8621 section 4.1.4 sorts into textBody,
// htmlBody and attachments, with the choice written as
// "text=IDS html=IDS att=IDS has=BOOL" (part ids joined by commas).  The
// record writer and the reference script are both held to this table.
#ifndef MOX_TEST_BODY_SELECTION_CASES_H
#define MOX_TEST_BODY_SELECTION_CASES_H

#include <string>
#include <vector>

namespace moxtest {

// A multipart entity of `type` holding `parts`.
inline std::string multipart(const std::string &type, const std::vector<std::string> &parts,
                             const std::string &boundary)
{
    // Builds the entity as text: a Content-Type header naming the quoted boundary, a blank line,
    // then each part after its own delimiter line, and the close delimiter last. For
    // multipart/mixed with parts {plain, pdf} and boundary b1, this gives the header, "--b1",
    // plain's text, "--b1", pdf's text and "--b1--", each delimiter on its own line.
    std::string m = "Content-Type: " + type + "; boundary=\"" + boundary + "\"\n\n";
    // Each part gets an extra LF because the line break before a delimiter belongs to the
    // delimiter, so a part's own final LF stays in its body. The cases give nested entities
    // different boundaries, such as b1 outside and b2 inside, so inner delimiters are not taken as
    // the outer ones.
    for (const std::string &p : parts)
        m += "--" + boundary + "\n" + p + "\n";
    return m + "--" + boundary + "--\n";
}

struct SelectionCase {
    const char *why;
    std::string message;
    const char *expected;
};

inline std::vector<SelectionCase> body_selection_cases()
{
    // The leaves vary the type, Content-Disposition, a name parameter and Content-ID, and each
    // ends with one LF after its body.
    const std::string plain = "Content-Type: text/plain\n\nplain\n";
    const std::string html = "Content-Type: text/html\n\n<p>html</p>\n";
    const std::string pdf = "Content-Type: application/pdf; name=\"a.pdf\"\n"
                            "Content-Disposition: attachment; filename=\"a.pdf\"\n\nPDF\n";
    const std::string inline_png = "Content-Type: image/png\nContent-ID: <img1>\n"
                                   "Content-Disposition: inline\n\nPNG\n";
    const std::string jpeg = "Content-Type: image/jpeg\n\nJPEG\n";
    // Unlike jpeg, which the mixed case lists in both bodies, this text part that carries only a
    // name parameter is expected as an attachment.
    const std::string named_text = "Content-Type: text/plain; name=\"notes.txt\"\n\nnotes\n";
    const std::string rfc822 = "Content-Type: message/rfc822\n\nSubject: inner\n\ninner body\n";
    const std::string excel = "Content-Type: application/x-excel\n\nH\n";
    const std::string inline_plain = "Content-Type: text/plain\nContent-Disposition: inline\n\nB\n";
    const std::string attached_jpeg =
        "Content-Type: image/jpeg\nContent-Disposition: attachment\n\nG\n";
    // In the related case the inline image is in att while has stays false, so has does not simply
    // mirror a non-empty attachment list.
    return {
        {"a single text part is both bodies", plain, "text=1 html=1 att= has=false"},
        {"alternative: one body each",
         multipart("multipart/alternative", {plain, html}, "b1"),
         "text=1 html=2 att= has=false"},
        {"mixed: a named attachment",
         multipart("multipart/mixed", {plain, pdf}, "b1"),
         "text=1 html=1 att=2 has=true"},
        {"alternative with related HTML: the image an inline attachment",
         multipart("multipart/alternative",
                   {plain, multipart("multipart/related", {html, inline_png}, "b2")},
                   "b1"),
         "text=1 html=2.1 att=2.2 has=false"},
        {"alternative with HTML only: the HTML part is the text body too",
         multipart("multipart/alternative", {html}, "b1"),
         "text=1 html=1 att= has=false"},
        {"mixed: an image shown in line, a named text part attached",
         multipart("multipart/mixed", {plain, jpeg, named_text}, "b1"),
         "text=1,2 html=1,2 att=3 has=true"},
        {"an attached message is a leaf attachment",
         multipart("multipart/mixed", {plain, rfc822}, "b1"),
         "text=1 html=1 att=2 has=true"},
        {"the RFC 8621 example (its boundaries without trailing white space)",
         multipart(
             "multipart/mixed",
             {inline_plain,
              multipart("multipart/mixed",
                        {multipart("multipart/alternative",
                                   {multipart("multipart/mixed",
                                              {inline_plain,
                                               "Content-Type: image/jpeg\nContent-Disposition: "
                                               "inline\n\nC\n",
                                               inline_plain},
                                              "4"),
                                    multipart("multipart/related",
                                              {"Content-Type: text/html\n\n<html>E</html>\n",
                                               "Content-Type: image/jpeg\n\nF\n"},
                                              "5")},
                                   "3"),
                         attached_jpeg,
                         excel,
                         "Content-Type: message/rfc822\n\nSubject: J\n\nJ\n"},
                        "2"),
              "Content-Type: image/gif\n\nK\n",
              inline_plain},
             "1"),
         // RFC 8621: textBody A B C D K, htmlBody A E K, attachments C F G H J.
         "text=1,2.1.1.1,2.1.1.2,2.1.1.3,3,4 html=1,2.1.2.1,3,4 "
         "att=2.1.1.2,2.1.2.2,2.2,2.3,2.4 has=true"},
        {"an alternative inside a part that closed the HTML list: its HTML part is in neither "
         "list, and the outer alternative, finding text only, copies it to the HTML list",
         multipart("multipart/alternative",
                   {multipart("multipart/mixed",
                              {plain, multipart("multipart/alternative", {plain, html}, "b3")},
                              "b2")},
                   "b1"),
         "text=1.1,1.2.1 html=1.1,1.2.1 att= has=false"},
    };
}

} // namespace moxtest

#endif
