/*
 * Shows HTML pages from local files or strings in a text browser that takes the place of a dialog
 * control, and prints them. CreateFromDlgItem has to succeed first; until then loading and
 * printing fail and the text is empty. Navigate and LoadFromString set the browser's base URL
 * before the HTML, because the pictures and style sheets a page names are resolved against it in
 * loadResource. The browser never follows a clicked link itself: the link goes back through
 * Navigate, where OnBeforeNavigate can take it over.
 */
#include "platform/ui/html_view.h"

#include <QFile>
#include <QPrintDialog>
#include <QPrinter>
#include <QPrinterInfo>
#include <QFileInfo>
#include <QTextBrowser>
#include <QUrl>
#include <optional>

#include "platform/base/root.h"
#include "platform/base/text_case.h"
#include "platform/ui/dialog.h"
#include "platform/ui/qt_text.h"

namespace {

using platform::ui::FromQt;
using platform::ui::ToQt;

// The host file of a local URL or Windows path; none for anything else (http:, mailto:, CMD: ...).
std::optional<QString> LocalFileOf(const std::string& url) {
    std::string path = url;
    // "file://" before a Windows path (C:\...), as the system's code writes a local page's address.
    if (platform::StartsWithNoCase(path, "file://") && path.size() > 9 && path[8] == ':' &&
        (path[9] == '\\' || path[9] == '/'))
        path.erase(0, 7);
    else if (platform::StartsWithNoCase(path, "file:")) {
        const QUrl parsed(ToQt(url));
        const QString local = parsed.toLocalFile();
        if (local.isEmpty()) return std::nullopt;
        // A file URL names a path of the machine: C:/x or /C:/x, or an absolute host path in the root.
        path = FromQt(local);
        if (path.size() > 3 && path[0] == '/' && path[2] == ':') path.erase(0, 1);
        if (path.size() < 2 || path[1] != ':') return ToQt(path);
    }
    // A drive, a colon and a separator are required, which turns away "http:" and "mailto:"
    // addresses and also drive-relative paths such as "C:x.htm".
    if (path.size() < 3 || path[1] != ':' || (path[2] != '\\' && path[2] != '/')) return std::nullopt;
    const auto mapped = platform::MapWindowsPath(path);
    if (!mapped) return std::nullopt;
    return QString::fromStdString(mapped->string());
}

// The browser: links go to the view; pictures and style sheets come only from local files.
class Browser : public QTextBrowser {
public:
    Browser(QWidget* parent, CHtmlView* view) : QTextBrowser(parent), m_view(view) {
        setReadOnly(true);
        setOpenLinks(false);
        setOpenExternalLinks(false);
        connect(this, &QTextBrowser::anchorClicked, [this](const QUrl& url) {
            // A relative link is a file beside the page shown.
            if (url.scheme().isEmpty()) {
                // Turned into a Windows path because that is a form Navigate accepts; a target
                // with no such path is dropped without a call.
                const auto file = platform::ToWindowsPath(baseUrl.resolved(url).toLocalFile().toStdString());
                if (file) m_view->Navigate(*file);
                return;
            }
            m_view->Navigate(FromQt(url.toString(QUrl::FullyEncoded)));
        });
    }

    QVariant loadResource(int type, const QUrl& name) override {
        const QString scheme = name.scheme().toLower();
        if (!scheme.isEmpty() && scheme != "file") return {};
        const QUrl resolved = name.isRelative() ? baseUrl.resolved(name) : name;
        if (!resolved.isLocalFile()) return {};
        const QString file = resolved.toLocalFile();
        const QString root = QString::fromStdString(platform::RootFolder().string());
        // Canonical paths resolve ".." and symbolic links before the comparison, and the added "/"
        // keeps a folder "root2" from passing for "root". A missing file has an empty canonical
        // path and fails too.
        if (!QFileInfo(file).canonicalFilePath().startsWith(QFileInfo(root).canonicalFilePath() + "/")) return {};
        return QTextBrowser::loadResource(type, resolved);
    }

    QUrl baseUrl;

private:
    CHtmlView* m_view;
};

Browser* BrowserOf(const QPointer<QWidget>& widget) { return dynamic_cast<Browser*>(widget.data()); }

}  // namespace

// The browser is a child of the dialog's widgets and may have been deleted with them; the guarded
// pointer is then null and the delete does nothing.
CHtmlView::~CHtmlView() { delete m_widget.data(); }

BOOL CHtmlView::CreateFromDlgItem(UINT id, CDialog* dialog) {
    CWnd* control = dialog ? dialog->GetDlgItem(static_cast<int>(id)) : nullptr;
    // A view that already has its browser refuses a second one.
    if (control == nullptr || control->GetWidget() == nullptr || m_widget) return FALSE;
    QWidget* placeholder = control->GetWidget();
    // The browser gets the control's parent and geometry, so it appears in the same place; the
    // control is hidden, not destroyed.
    auto* browser = new Browser(placeholder->parentWidget(), this);
    browser->setGeometry(placeholder->geometry());
    placeholder->hide();
    browser->show();
    m_widget = browser;
    m_id = static_cast<int>(id);
    SetParentWnd(dialog);
    dialog->Attach(static_cast<int>(id), this);
    return TRUE;
}

// FALSE lets the navigation go on; an override that returns TRUE stops it.
BOOL CHtmlView::OnBeforeNavigate(const std::string& /*url*/) { return FALSE; }

BOOL CHtmlView::Navigate(const std::string& url) {
    // Asked before the address is examined, so an override also sees addresses that cannot be
    // opened here. Navigate then returns FALSE, as it does on failure, and the page and location
    // stay as they were.
    if (OnBeforeNavigate(url)) return FALSE;
    Browser* browser = BrowserOf(m_widget);
    const std::optional<QString> file = LocalFileOf(url);
    if (!browser || !file) return FALSE;
    QFile in(*file);
    if (!in.open(QIODevice::ReadOnly)) return FALSE;
    browser->baseUrl = QUrl::fromLocalFile(QFileInfo(*file).absolutePath() + "/");
    browser->setHtml(QString::fromLatin1(in.readAll()));
    m_location = url;
    return TRUE;
}

BOOL CHtmlView::LoadFromString(const std::string& html, const std::string& baseFolder) {
    Browser* browser = BrowserOf(m_widget);
    if (!browser) return FALSE;
    // The root folder serves as base when none is given or the given one cannot be mapped.
    QString base = QString::fromStdString(platform::RootFolder().string());
    if (!baseFolder.empty())
        if (const auto mapped = platform::MapWindowsPath(baseFolder)) base = QString::fromStdString(mapped->string());
    // The closing slash marks the base as a folder; without it "a.png" against "/r/docs" would
    // resolve to "/r/a.png".
    browser->baseUrl = QUrl::fromLocalFile(base + "/");
    browser->setHtml(ToQt(html));
    m_location = "about:blank";
    return TRUE;
}

std::string CHtmlView::GetDocumentText() const {
    Browser* browser = BrowserOf(m_widget);
    return browser ? FromQt(browser->toPlainText()) : std::string();
}

BOOL CHtmlView::PrinterAvailable() { return QPrinterInfo::availablePrinters().isEmpty() ? FALSE : TRUE; }

CHtmlView::PrintResult CHtmlView::Print(const std::string& pdfPath) {
    Browser* browser = BrowserOf(m_widget);
    if (browser == nullptr) return PrintResult::Failed;
    QPrinter printer(QPrinter::HighResolution);
    // The PDF path is used only when there is no printer, and no dialog is shown then. With a
    // printer the user's choices in the dialog are written into `printer` before the document is
    // printed.
    if (!PrinterAvailable()) {
        if (pdfPath.empty()) return PrintResult::Failed;
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(QString::fromStdString(pdfPath));
        browser->document()->print(&printer);
        return QFileInfo::exists(QString::fromStdString(pdfPath)) ? PrintResult::SavedAsPdf : PrintResult::Failed;
    }
    QPrintDialog dialog(&printer, browser->window());
    if (dialog.exec() != QDialog::Accepted) return PrintResult::Cancelled;
    browser->document()->print(&printer);
    return PrintResult::Printed;
}
