// The card terminal's own file system: a fixed tree of three directories and nine files of data
// objects, answered by the reader library itself for SELECT FILE and READ BINARY to the terminal.
// Only the children of the current directory and the master directory can be selected; no paths,
// no parent. It has no lock: its reader object uses it under that reader's CT_DATA mutex.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/base/win_types.h"
#include "rdrlink32/terminal/ct_tlv.h"

class CCtFileSystem;
class CCtRequestObj;
class CDebugOutput;

class CCtBasicFile {
public:
    CCtBasicFile(WORD id, std::string name) : id_(id), name_(std::move(name)) {}
    virtual ~CCtBasicFile() = default;

    virtual BYTE GetTypeByte() const = 0;
    virtual WORD GetSize() = 0;
    WORD GetFileId() const { return id_; }
    const std::string& GetName() const { return name_; }
    virtual BOOL IsDirectory() const = 0;
    // The 10-byte node header: size twice (high byte first), the type byte, five zero bytes.
    std::vector<BYTE> BuildHeader();
    // Appends the header to the answer with the status 90 00.
    void SelectAnswer(CCtRequestObj& request);
    virtual WORD GetHeaderLength() const = 0;
    // The child with the id, its select answer given; null (status 6A 82) when there is none.
    virtual CCtBasicFile* SelectChild(WORD id, CCtRequestObj& request);
    virtual void Attach(CCtFileSystem* fileSystem) { fileSystem_ = fileSystem; }

protected:
    CCtFileSystem* fileSystem_ = nullptr;

private:
    WORD id_;
    std::string name_;
};

class CCtFile : public CCtBasicFile {
public:
    using ObjectList = std::vector<std::unique_ptr<CCtTLVOut>>;
    CCtFile(WORD id, std::string name, ObjectList (*makeObjects)())
        : CCtBasicFile(id, std::move(name)), makeObjects_(makeObjects) {}

    BYTE GetTypeByte() const override { return 0x08; }
    WORD GetSize() override;
    BOOL IsDirectory() const override { return FALSE; }
    WORD GetHeaderLength() const override { return 10; }
    // Appends every data object that fits, with the status 90 00.
    void Read(CCtRequestObj& request);

private:
    void Build();

    ObjectList (*makeObjects_)();
    ObjectList objects_;
    bool built_ = false;
};

class CCtDir : public CCtBasicFile {
public:
    CCtDir(WORD id, std::string name) : CCtBasicFile(id, std::move(name)) {}

    BYTE GetTypeByte() const override { return 0x88; }
    WORD GetSize() override;
    BOOL IsDirectory() const override { return TRUE; }
    WORD GetHeaderLength() const override { return 5; }
    CCtBasicFile* SelectChild(WORD id, CCtRequestObj& request) override;
    void Attach(CCtFileSystem* fileSystem) override;
    void AddChild(std::unique_ptr<CCtBasicFile> child) { children_.push_back(std::move(child)); }

private:
    std::vector<std::unique_ptr<CCtBasicFile>> children_;
};

class CCtFileSystem {
public:
    CCtFileSystem();
    virtual ~CCtFileSystem();
    CCtFileSystem(const CCtFileSystem&) = delete;
    CCtFileSystem& operator=(const CCtFileSystem&) = delete;

    void SetChannel(CDebugOutput* channel) { channel_ = channel; }
    CDebugOutput* GetChannel() const { return channel_; }
    void SetOwnerReader(CCtReaderAccess* reader) { owner_ = reader; }
    CCtReaderAccess* GetOwnerReader() const { return owner_; }

    // SELECT FILE by id; true when a current directory is set afterwards.
    BOOL SelectById(WORD fileId, CCtRequestObj& request);
    // READ BINARY of the current file; false (6A 82) without one.
    BOOL ReadSelected(CCtRequestObj& request);

private:
    std::unique_ptr<CCtDir> root_;
    CCtDir* currentDir_ = nullptr;
    CCtFile* currentFile_ = nullptr;
    CDebugOutput* channel_ = nullptr;
    CCtReaderAccess* owner_ = nullptr;
};
