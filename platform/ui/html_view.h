// CHtmlView: a read-only view of HTML inside a dialog, in place of a static control it replaces
// (same id, same rectangle). It shows local content only: files of the machine (Windows paths or
// "file:" URLs) and texts the program hands it; it runs no scripts and never reaches the network.
// Every navigation, a user's click on a link included, is first offered to OnBeforeNavigate, which
// may cancel it (so the program can catch its own links); a URL that is not local is then refused.
#pragma once

#include <string>

#include "platform/ui/wnd.h"

class CDialog;

class CHtmlView : public CWnd {
public:
    CHtmlView() = default;
    ~CHtmlView() override;

    // Replaces the dialog's control of that id; FALSE when there is none.
    BOOL CreateFromDlgItem(UINT id, CDialog* dialog);

    // Shows a local file (a Windows path of the machine or a "file:" URL); FALSE when the navigation
    // was cancelled, the URL is not local or the file cannot be read.
    BOOL Navigate(const std::string& url);
    // Shows an HTML text; relative links and pictures resolve in `baseFolder` (a Windows folder).
    BOOL LoadFromString(const std::string& html, const std::string& baseFolder = {});
    std::string GetLocationURL() const { return m_location; }
    // The text the view shows, without markup.
    std::string GetDocumentText() const;

    // Where Print sent the page.
    enum class PrintResult { Printed, SavedAsPdf, Cancelled, Failed };
    // Whether the machine has a printer.
    static BOOL PrinterAvailable();
    // Prints the shown page: on the printer the user picks in the print dialog or, when the machine
    // has no printer, into the PDF file `pdfPath` (a host path; replaced when it exists).
    PrintResult Print(const std::string& pdfPath);

    // TRUE cancels the navigation to the URL (as written in the link; a relative link as the Windows
    // path it names).
    virtual BOOL OnBeforeNavigate(const std::string& url);

private:
    std::string m_location;
};
