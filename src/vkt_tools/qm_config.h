#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace RURaDizo {
namespace NSQmTools {

// One settings file held in memory: key "section.name" -> value, in byte order
// of the keys. Values are untyped text.
using QmIniDocument = std::map<std::string, std::string>;

// Replaces the file at `path` (a mapped path) with `bytes`, mode 0600: a
// temporary file beside it, fsync, rename, fsync of the folder. A crash leaves
// the old or the new file, never a part of one. False (errno kept) when any
// step failed; the old file is then untouched. Missing parent folders are made.
bool writeFileAtomically(const std::string& path, const std::string& bytes);

// Base of a settings object bound to one INI file. Every document of the
// process lives in one registry; one thread, "config_thread", writes each
// changed document back to its file every 2 seconds, so bursts of changes cost
// one write of flash.
//
// Lock order: a derived class that has a lock of its own takes it first and
// the store lock (storeMutex) second; the save thread takes only the store lock.
class QmConfig {
public:
    // `path` is a board path ("/data/vkt_config.ini"); it is mapped under the
    // board root once, here.
    explicit QmConfig(const std::string& path);
    virtual ~QmConfig();
    QmConfig(const QmConfig&) = delete;
    QmConfig& operator=(const QmConfig&) = delete;

    // Fills the document with the settings' defaults.
    virtual void loadDefault() = 0;

    // The registry's document for a (mapped) file path, created empty if absent.
    // Callers hold storeMutex() while they touch it.
    static QmIniDocument& getDocument(const std::string& path);
    static std::recursive_mutex& storeMutex();

    // Reads `path` into `doc` (entries are added; the document is not emptied
    // first). Throws std::invalid_argument("invalid ini file:" + path) when the
    // file cannot be opened or read.
    static void parseDocument(QmIniDocument& doc, const std::string& path);
    static void parseText(QmIniDocument& doc, const std::string& text);
    // False when the text holds lines but not one section header with a
    // name free of control characters: the camera's files start their
    // entries with one, so such a file (binary garbage, some other file)
    // cannot be settings at all. A damaged file that still has a header
    // reads as settings and keeps every entry.
    static bool readsAsSettings(const std::string& text);
    // The file's bytes for a document: CRLF lines, a header, one "[section]"
    // line per section and "name=value" lines in key order, a trailer. A key
    // is cut at its dots; the first two non-empty pieces are section and
    // name. Keys that would not read back as themselves (no name, blanks at
    // the ends, "=" in the name...) are left out.
    static std::string dumpDocument(const QmIniDocument& doc);
    // Writes the document with writeFileAtomically.
    static bool saveDocument(const QmIniDocument& doc, const std::string& path);

    // The mapped path of this object's file.
    const std::string& filePath() const { return path_; }

protected:
    // Fills the document from the file once. The full loadDefault runs only
    // when the file is missing or holds no entry; otherwise completeDefaults
    // gives missing or empty keys their defaults, so one damaged line does not
    // wipe the camera's provisioning. A file that exists but cannot be opened
    // or read is never written this run (the settings live in memory); one
    // that holds no settings at all is first renamed to "<file>.bad" (or
    // ".bad.1", ".bad.2"; when all are taken it is left alone like an
    // unreadable one). Call it at the end of the derived constructor, so the
    // derived overrides run.
    void load();
    // Gives missing or empty keys their defaults; called by load on a file
    // that holds entries.
    virtual void completeDefaults() {}
    // Marks the document changed; the save thread writes it within ~2 s.
    void markDirty();

    // Document access under the store lock. value() of an absent key is "" and
    // does not add the key.
    std::string value(const std::string& key) const;
    bool hasValue(const std::string& key) const;  // present and not empty
    void setValue(const std::string& key, const std::string& value);
    void clearDocument();

private:
    static void trackDocument(const std::string& path);
    static void untrackDocument(const std::string& path);
    static void startSaveThread();
    static void stopSaveThread();
    static void saveThreadLoop(std::shared_ptr<std::atomic<bool>> stop);
    // Writes every marked document; marks stay set for files that failed.
    static void saveMarked();

    std::string path_;
};

}  // namespace NSQmTools
}  // namespace RURaDizo
