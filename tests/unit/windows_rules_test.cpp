// The Windows rules that are pure functions of text, checked on every platform: what a client's
// path names, which files Windows starts as programs, and the installation folders searched.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llm/ollama_location.hpp"
#include "ocr/client_path.hpp"
#include "ocr/tesseract_location.hpp"
#include "platform/executable.hpp"
#include "platform/file_system.hpp"

namespace {

using ocr::WindowsPathKind;

TEST(WindowsPathKind, NetworkAndDevicePathsAreToldFromTheirText) {
    const struct {
        const char* path;
        WindowsPathKind expected;
    } cases[] = {
        // This machine's files.
        {"page.png", WindowsPathKind::local},
        {"C:\\scans\\page.png", WindowsPathKind::local},
        {"C:/scans/page.png", WindowsPathKind::local},
        {"\\scans\\page.png", WindowsPathKind::local},  // the current drive's root
        {"/tmp/page.png", WindowsPathKind::local},
        {"sub\\..\\page.png", WindowsPathKind::local},
        {"x&pwn&\\..\\page.png", WindowsPathKind::local},
        {"", WindowsPathKind::local},
        {"C:", WindowsPathKind::local},
        {"dir\\", WindowsPathKind::local},
        {"C:\\con\\page.png", WindowsPathKind::local},  // a device name only counts last
        {"console.png", WindowsPathKind::local},
        {"conx", WindowsPathKind::local},
        {"com0", WindowsPathKind::local},
        {"com10", WindowsPathKind::local},
        {"lpt", WindowsPathKind::local},
        {"nul_page.png", WindowsPathKind::local},
        {" nul", WindowsPathKind::local},
        {"\\?\\x.png", WindowsPathKind::local},  // one separator: not a namespace
        // Other hosts: UNC in either separator, any host (WebDAV and IP addresses as well).
        {"\\\\host\\share\\x.png", WindowsPathKind::network},
        {"//host/share/x.png", WindowsPathKind::network},
        {"\\/host\\share\\x.png", WindowsPathKind::network},
        {"/\\host/share/x.png", WindowsPathKind::network},
        {"\\\\192.0.2.7\\share\\x.png", WindowsPathKind::network},
        {"\\\\host@SSL@443\\DavWWWRoot\\x.png", WindowsPathKind::network},
        {"\\\\host", WindowsPathKind::network},
        {"\\\\", WindowsPathKind::network},
        {"\\\\\\x.png", WindowsPathKind::network},
        {"\\\\..\\x.png", WindowsPathKind::network},
        {"\\\\host\\share\\nul", WindowsPathKind::network},
        // The device namespaces, whatever follows.
        {"\\\\.\\C:\\page.png", WindowsPathKind::device},
        {"\\\\?\\C:\\page.png", WindowsPathKind::device},
        {"\\\\?\\UNC\\host\\share\\x.png", WindowsPathKind::device},
        {"\\\\.\\pipe\\name", WindowsPathKind::device},
        {"//./C:/page.png", WindowsPathKind::device},
        {"//?/C:/page.png", WindowsPathKind::device},
        {"\\\\.", WindowsPathKind::device},
        {"\\\\?", WindowsPathKind::device},
        {"\\??\\C:\\page.png", WindowsPathKind::device},
        {"\\??\\UNC\\host\\share\\x.png", WindowsPathKind::device},
        {"/\?\?/x.png", WindowsPathKind::device},  // "/??/", escaped: "??/" reads as a trigraph
        // Reserved device names as the last component: any case, any extension, any folder.
        {"CON", WindowsPathKind::device},
        {"con", WindowsPathKind::device},
        {"Prn", WindowsPathKind::device},
        {"aux", WindowsPathKind::device},
        {"NUL", WindowsPathKind::device},
        {"nul.png", WindowsPathKind::device},
        {"NUL.tar.gz", WindowsPathKind::device},
        {"con.", WindowsPathKind::device},
        {"con ", WindowsPathKind::device},
        {"aux .txt", WindowsPathKind::device},
        {"CON:", WindowsPathKind::device},
        {"nul:stream", WindowsPathKind::device},
        {"COM1", WindowsPathKind::device},
        {"com9.png", WindowsPathKind::device},
        {"LPT1", WindowsPathKind::device},
        {"lpt9", WindowsPathKind::device},
        {"COM\xC2\xB9", WindowsPathKind::device},  // superscript one
        {"lpt\xC2\xB2.png", WindowsPathKind::device},
        {"com\xC2\xB3", WindowsPathKind::device},
        {"CONIN$", WindowsPathKind::device},
        {"conout$.txt", WindowsPathKind::device},
        {"C:\\scans\\con.png", WindowsPathKind::device},
        {"scans/NUL", WindowsPathKind::device},
        {"..\\aux", WindowsPathKind::device},
        {"C:con", WindowsPathKind::device},
        {"C:nul.png", WindowsPathKind::device},
    };
    for (const auto& c : cases) EXPECT_EQ(ocr::windows_path_kind(c.path), c.expected) << c.path;
}

TEST(WindowsStartsDirectly, OnlyProgramFilesNeverBatchFiles) {
    const struct {
        const char* path;
        bool expected;
    } cases[] = {
        {"C:\\Tesseract-OCR\\tesseract.exe", true},
        {"C:\\bin\\tesseract.EXE", true},
        {"tesseract.Com", true},
        {".exe", true},
        {"tesseract.exe.", true},  // Windows drops the dots and blanks at the end
        {"tesseract.exe . ", true},
        {"C:\\bin\\tesseract.bat", false},
        {"C:\\bin\\tesseract.cmd", false},
        {"C:\\bin\\tesseract.BAT", false},
        {"tesseract.bat.", false},
        {"tesseract.cmd ", false},
        {"tesseract.exe.bat", false},
        {"tesseract.bat.exe", true},
        {"tesseract.ps1", false},
        {"tesseract.vbs", false},
        {"tesseract.js", false},
        {"tesseract.msi", false},
        {"tesseract.lnk", false},
        {"tesseract", false},
        {"C:\\bin.exe\\tesseract", false},
        {"C:/bin.exe/tesseract", false},
        {"tesseract.exe:stream", false},
        {"tesseract.exe::$DATA", false},
        {"tesseract.exee", false},
        {"tesseractexe", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::windows_starts_directly(c.path), c.expected) << c.path;
}

TEST(WindowsInstallPaths, FixedFoldersFirstThenTheEnvironmentsOwn) {
    const std::string user_ollama = "C:\\Users\\ann\\AppData\\Local\\Programs\\Ollama\\ollama.exe";
    const std::string ollama = "C:\\Program Files\\Ollama\\ollama.exe";
    const std::string x86_ollama = "C:\\Program Files (x86)\\Ollama\\ollama.exe";
    const std::string tesseract = "C:\\Program Files\\Tesseract-OCR\\tesseract.exe";
    const std::string x86_tesseract = "C:\\Program Files (x86)\\Tesseract-OCR\\tesseract.exe";
    const std::string user_tesseract = "C:\\Users\\ann\\AppData\\Local\\Tesseract-OCR\\tesseract.exe";
    const struct {
        platform::WindowsFolders folders;
        std::vector<std::string> ollama;
        std::vector<std::string> tesseract;
    } cases[] = {
        {{"ann", "", ""}, {user_ollama, ollama, x86_ollama}, {tesseract, x86_tesseract, user_tesseract}},
        // An empty user name is put in as it is.
        {{"", "", ""},
         {"C:\\Users\\\\AppData\\Local\\Programs\\Ollama\\ollama.exe", ollama, x86_ollama},
         {tesseract, x86_tesseract, "C:\\Users\\\\AppData\\Local\\Tesseract-OCR\\tesseract.exe"}},
        // A profile named otherwise, programs on another drive: after the fixed folders.
        {{"ann", "D:\\Profiles\\a.nn\\AppData\\Local", "E:\\Apps"},
         {user_ollama, ollama, x86_ollama, "D:\\Profiles\\a.nn\\AppData\\Local\\Programs\\Ollama\\ollama.exe",
          "E:\\Apps\\Ollama\\ollama.exe"},
         {tesseract, x86_tesseract, user_tesseract,
          "D:\\Profiles\\a.nn\\AppData\\Local\\Programs\\Tesseract-OCR\\tesseract.exe",
          "E:\\Apps\\Tesseract-OCR\\tesseract.exe"}},
        {{"ann", "", "E:\\Apps\\"},
         {user_ollama, ollama, x86_ollama, "E:\\Apps\\Ollama\\ollama.exe"},
         {tesseract, x86_tesseract, user_tesseract, "E:\\Apps\\Tesseract-OCR\\tesseract.exe"}},
        // The usual values name folders already in the list: nothing is tried twice.
        {{"ann", "C:\\Users\\ann\\AppData\\Local", "C:\\Program Files"},
         {user_ollama, ollama, x86_ollama},
         {tesseract, x86_tesseract, user_tesseract,
          "C:\\Users\\ann\\AppData\\Local\\Programs\\Tesseract-OCR\\tesseract.exe"}},
        {{"ann", "c:\\users\\ANN\\appdata\\local", "c:\\program files"},
         {user_ollama, ollama, x86_ollama},
         {tesseract, x86_tesseract, user_tesseract,
          "c:\\users\\ANN\\appdata\\local\\Programs\\Tesseract-OCR\\tesseract.exe"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(llm::windows_ollama_candidates(c.folders), c.ollama) << c.folders.local_app_data;
        EXPECT_EQ(ocr::windows_tesseract_candidates(c.folders), c.tesseract) << c.folders.local_app_data;
    }
}

}  // namespace
