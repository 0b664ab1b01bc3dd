/* Local virtual printers, the in-desktop agent and the app-mode printer. */
#include <string.h>

#include <sstream>

#include "tavro-platform-context.h"
#include "tavro-platform-internal.h"

// Finds the local virtual printers and tells whether the app-mode printer can be used. The printer
// list comes from two lpstat calls, one for the default name and one for all names, and only names
// that contain this marker are kept. The other queries look for the agent in the process list and
// test the context's state and a path on disk.
static const char vprinter_marker[] = "来自Pellan云打印";
static const char vprinter_enable_path[] =
    "/usr/local/kavet/tavro-virtual-printer/driver-data/xps/enable";
/* Longest line the printing system's names are read with. */
static const size_t line_limit = 255;

void tavro_printer_info_free(TavroPrinterInfo *printer)
{
    if (printer == nullptr)
        return;
    g_free(printer->printer_name);
    g_free(printer->comment);
    g_free(printer->location);
    g_free(printer);
}

// Takes the text between the first and second full-width colon of the first line, or up to the
// line's end if there is only one. No such colon gives an empty name.
std::string tavro_platform_lpstat_default_name(const std::string &lpstat_d)
{
    static const char separator[] = "：";
    std::string line = lpstat_d.substr(0, lpstat_d.find('\n'));
    size_t start = line.find(separator);
    if (start == std::string::npos)
        return "";
    // The separator is several bytes long in UTF-8, so its whole length is skipped.
    start += strlen(separator);
    size_t end = line.find(separator, start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The second word of each line is the name: "printer P1 is idle" gives P1. A line with fewer words
// adds an empty string, which the marker test in the caller drops.
std::vector<std::string> tavro_platform_lpstat_names(const std::string &lpstat_p)
{
    std::vector<std::string> names;
    std::istringstream lines(lpstat_p);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string first, second;
        fields >> first >> second;
        names.push_back(second);
    }
    return names;
}

/* UTF-8 text of a name in the locale's encoding. */
static char *to_utf8(const std::string &text)
{
    // Valid UTF-8 is copied as it is. Otherwise the conversion may fail and give null; the caller
    // frees the result with g_free.
    if (g_utf8_validate(text.c_str(), (gssize)text.size(), nullptr))
        return g_strdup(text.c_str());
    return g_locale_to_utf8(text.c_str(), (gssize)text.size(), nullptr, nullptr, nullptr);
}

GList *tavro_platform_local_vprinter_list(void)
{
    std::string default_name;
    TavroCommandResult query = tavro_platform_run({"lpstat", "-d"});
    if (query.ran) {
        std::string name = tavro_platform_lpstat_default_name(query.out);
        if (name.size() <= line_limit && name.find(vprinter_marker) != std::string::npos)
            default_name = name;
    }

    GList *list = nullptr;
    TavroCommandResult printers = tavro_platform_run({"lpstat", "-p"});
    if (!printers.ran)
        return nullptr;
    for (const std::string &name : tavro_platform_lpstat_names(printers.out)) {
        if (name.size() > line_limit || name.find(vprinter_marker) == std::string::npos)
            continue;
        char *utf8 = to_utf8(name);
        if (utf8 == nullptr)
            continue;
        TavroPrinterInfo *printer = g_new0(TavroPrinterInfo, 1);
        // The record takes over the converted string, and tavro_printer_info_free releases it.
        printer->printer_name = utf8;
        printer->comment = g_strdup(" ");
        printer->location = g_strdup(" ");
        // Compared in the raw lpstat bytes, before conversion. If the default is no virtual
        // printer, default_name is empty and matches none of the kept names.
        if (name == default_name) {
            printer->is_default = 1;
            g_info("get default printer %s", printer->printer_name);
        }
        g_info("tavro_platform_local_vprinter_list %s", printer->printer_name);
        list = g_list_append(list, printer);
    }
    return list;
}

int tavro_platform_agent_running(void)
{
    TavroCommandResult processes = tavro_platform_run({"ps", "-ef"});
    std::istringstream lines(processes.out);
    std::string line;
    // Lines with "grep" are passed over, so a search for the agent does not count as the agent.
    while (std::getline(lines, line))
        if (line.find("tavro-agentd") != std::string::npos && line.find("grep") == std::string::npos)
            return 1;
    return 0;
}

// The path is tested last, and only in app mode with the agent in the desktop.
int tavro_platform_vprinter_supported_at(TavroContext *context, const char *enable_path)
{
    if (!tavro_platform_ctx_vapp_mode(context))
        return 0;
    if (!tavro_platform_ctx_agent_in_desktop(context)) {
        g_info("appmode vprinter unsupported, not InDesktop");
        return 0;
    }
    if (g_file_test(enable_path, G_FILE_TEST_EXISTS))
        return 1;
    g_info("appmode vprinter unsupported,%s data path not exist", enable_path);
    return 0;
}

int tavro_platform_vprinter_supported(TavroContext *context)
{
    return tavro_platform_vprinter_supported_at(context, vprinter_enable_path);
}
