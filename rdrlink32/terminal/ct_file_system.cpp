/*
 * Serves the terminal's files from a tree in memory, where directories hold files and a file's
 * content is the sequence of its data objects. SelectById moves the current directory and file and
 * answers with the header of the node it found; ReadSelected then writes out the current file. The
 * order matters: the master file 0x3F00 must be selected first, then the directories down to the
 * file, and only then can it be read. The data objects are made when a file's size or content is
 * first needed.
 */
#include "rdrlink32/terminal/ct_file_system.h"

#include <cstdio>

#include "rdrlink32/terminal/ct_request_obj.h"
#include "rdrlink32/terminal/rdr_log.h"

namespace {

constexpr DWORD kNotFound = 0x6A82;

template <typename... Objects>
CCtFile::ObjectList Make() {
    // Objects held by unique_ptr cannot be copied out of an initializer list, so they are pushed
    // one by one. The fold keeps the order of the template arguments, which is the order in which
    // Read writes the objects.
    CCtFile::ObjectList list;
    (list.push_back(std::make_unique<Objects>()), ...);
    return list;
}

std::string NodeText(const char* format, const std::string& name, WORD id) {
    char text[200];
    // The format must take a string and then an unsigned value, in this order. Text over 199
    // characters is cut.
    std::snprintf(text, sizeof text, format, name.c_str(), static_cast<unsigned>(id));
    return text;
}

std::unique_ptr<CCtDir> BuildTree() {
    auto root = std::make_unique<CCtDir>(0x3F00, "Master Directory");
    // The file receives the Make function itself, not its result, so no data object exists until
    // Build calls it.
    root->AddChild(std::make_unique<CCtFile>(0x0020, "ICCStatus1", Make<CCtTLV01, CCtTLV02, CCtTLV03>));
    auto ctDir = std::make_unique<CCtDir>(0x7F60, "ICTDir");
    ctDir->AddChild(std::make_unique<CCtFile>(
        0x6020, "HOST/CT Config File",
        Make<CCtTLV03, CCtTLV10, CCtTLV11, CCtTLV12, CCtTLV13, CCtTLV1E, CCtTLV1F>));
    ctDir->AddChild(std::make_unique<CCtFile>(
        0x6021, "HOST/CT Status File",
        Make<CCtTLV03, CCtTLV10, CCtTLV11, CCtTLV12, CCtTLV13, CCtTLV1E, CCtTLV1F>));
    ctDir->AddChild(std::make_unique<CCtFile>(0x6030, "Freeze Config File", Make<CCtTLV30Config>));
    ctDir->AddChild(std::make_unique<CCtFile>(0x6031, "Freeze Status File", Make<CCtTLV30Status>));
    // The move leaves ctDir empty, so its files must be added before this line.
    root->AddChild(std::move(ctDir));
    auto iccDir = std::make_unique<CCtDir>(0x7F70, "ICCDir1");
    iccDir->AddChild(
        std::make_unique<CCtFile>(0x7020, "ICCConfig1 File", Make<CCtTLV03, CCtTLV20, CCtTLV22>));
    iccDir->AddChild(
        std::make_unique<CCtFile>(0x7021, "ICCStatus1 File", Make<CCtTLV03, CCtTLV21, CCtTLV22>));
    root->AddChild(std::move(iccDir));
    root->AddChild(std::make_unique<CCtFile>(0xFF10, "HOST Config File", Make<CCtTLV01, CCtTLV02>));
    root->AddChild(std::make_unique<CCtFile>(0xFF11, "HOST Status File", Make<CCtTLV0E>));
    return root;
}

}  // namespace

std::vector<BYTE> CCtBasicFile::BuildHeader() {
    const WORD size = GetSize();
    // The size appears twice in the header, high byte first: 300 is 0x012C and gives 01 2C 01 2C.
    const BYTE high = static_cast<BYTE>(size >> 8), low = static_cast<BYTE>(size);
    return {high, low, high, low, GetTypeByte(), 0, 0, 0, 0, 0};
}

void CCtBasicFile::SelectAnswer(CCtRequestObj& request) {
    std::vector<BYTE> header = BuildHeader();
    request.AppendAnswer(header.data(), static_cast<DWORD>(header.size()));
    request.SetStatusOk();
}

CCtBasicFile* CCtBasicFile::SelectChild(WORD id, CCtRequestObj& request) {
    (void)id;
    LogLine(fileSystem_ != nullptr ? fileSystem_->GetChannel() : nullptr,
            NodeText("-->SelectFile on file <%s><0x%04X>", name_, id_));
    // A plain file has no children, so this base version refuses every id; directories have their
    // own.
    request.SetStatus(kNotFound);
    return nullptr;
}

void CCtFile::Build() {
    // Selecting a file asks for its size and reading it asks for its content, and both come
    // through here. The check lets them work on the same objects instead of making new ones.
    if (built_) return;
    built_ = true;
    objects_ = makeObjects_();
    CDebugOutput* channel = fileSystem_ != nullptr ? fileSystem_->GetChannel() : nullptr;
    for (auto& object : objects_) {
        char text[120];
        std::snprintf(text, sizeof text, "--->Adding Tag %02X to File <%s>", object->GetTag(),
                      GetName().c_str());
        LogLine(channel, text);
        // These objects did not exist when the tree was attached, so they get the file system now.
        object->AttachFileSystem(fileSystem_);
    }
}

WORD CCtFile::GetSize() {
    Build();
    DWORD size = 0;
    for (auto& object : objects_) size += object->Size();
    return static_cast<WORD>(size);
}

void CCtFile::Read(CCtRequestObj& request) {
    Build();
    CDebugOutput* channel = fileSystem_ != nullptr ? fileSystem_->GetChannel() : nullptr;
    LogLine(channel, NodeText("-->ReadFile <%s><0x%04X>", GetName(), GetFileId()));
    for (auto& object : objects_) {
        char text[60];
        std::snprintf(text, sizeof text, "--->Writing Tag %02X to Response", object->GetTag());
        LogLine(channel, text);
        object->WriteTo(request);
    }
    request.SetStatusOk();
}

WORD CCtDir::GetSize() {
    // An empty directory has size 5. Each child adds the length of its header, not of its content.
    DWORD size = 5;
    for (auto& child : children_) size += child->GetHeaderLength();
    return static_cast<WORD>(size);
}

CCtBasicFile* CCtDir::SelectChild(WORD id, CCtRequestObj& request) {
    char text[200];
    std::snprintf(text, sizeof text, "-->SelectFile Active: <%s><0x%04X> New: <0x%04X>", GetName().c_str(),
                  static_cast<unsigned>(GetFileId()), static_cast<unsigned>(id));
    LogLine(fileSystem_ != nullptr ? fileSystem_->GetChannel() : nullptr, text);
    // This is the answer if no child matches; SelectAnswer replaces the status when one does.
    request.SetStatus(kNotFound);
    for (auto& child : children_) {
        // Only direct children are compared: 0x6020 is found while 0x7F60 is the current
        // directory, but not from the master directory.
        if (child->GetFileId() != id) continue;
        child->SelectAnswer(request);
        return child.get();
    }
    return nullptr;
}

void CCtDir::Attach(CCtFileSystem* fileSystem) {
    CCtBasicFile::Attach(fileSystem);
    for (auto& child : children_) child->Attach(fileSystem);
}

// The nodes log through the pointer they get here, so the file system must stay at its address as
// long as its tree is in use.
CCtFileSystem::CCtFileSystem() : root_(BuildTree()) { root_->Attach(this); }

CCtFileSystem::~CCtFileSystem() = default;

BOOL CCtFileSystem::SelectById(WORD fileId, CCtRequestObj& request) {
    // The master file can be selected from any position, and it is the only id accepted before a
    // directory is current.
    if (fileId == 0x3F00) {
        LogLine(channel_, "-->Select Master File");
        currentDir_ = root_.get();
        currentFile_ = nullptr;
        root_->SelectAnswer(request);
        return TRUE;
    }
    if (currentDir_ == nullptr) {
        request.SetStatus(kNotFound);
        LogLine(channel_, "-->No Active Dir New File: NONE");
        return FALSE;
    }
    CCtBasicFile* selected = currentDir_->SelectChild(fileId, request);
    if (selected == nullptr) {
        // An id that is not found drops the current file but keeps the directory. A following read
        // then answers 0x6A82 instead of returning the file selected earlier.
        currentFile_ = nullptr;
    } else if (selected->IsDirectory()) {
        currentDir_ = static_cast<CCtDir*>(selected);
        currentFile_ = nullptr;
    } else {
        currentFile_ = static_cast<CCtFile*>(selected);
    }
    LogLine(channel_, NodeText("-->New DIR:<%s><0x%04X>", currentDir_->GetName(), currentDir_->GetFileId()));
    // TRUE also covers an id that was not found; the status in the request tells the two apart.
    // FALSE means that no directory was current.
    return TRUE;
}

BOOL CCtFileSystem::ReadSelected(CCtRequestObj& request) {
    // No file is current at the start, after a directory was selected or after a selection that
    // found nothing.
    if (currentFile_ == nullptr) {
        request.SetStatus(kNotFound);
        return FALSE;
    }
    currentFile_->Read(request);
    return TRUE;
}
