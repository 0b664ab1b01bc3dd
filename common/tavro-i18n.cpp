/* Translator of the user-visible notices. Each language change builds a new
 * table and swaps it in under the lock; lookups take the current table under
 * the same lock. Every text handed out is a static literal, so it stays valid
 * whatever happens to the tables later. */
#include "tavro-i18n.h"

#include <glib.h>
#include <string.h>

namespace {

struct Row {
    const char *zh;
    const char *en;
};

const Row kRows[] = {
    {"文件已超200MB，请使用Pellan云同步工具",
     "The file has exceeded 200MB, please use the Pellan Cloud synchronization tool"},
    {"文件超出200MB，请使用键盘快捷键Ctrl+C、Ctrl+V复制粘贴",
     "Files over 200MB, please use the keyboard shortcuts Ctrl+C and Ctrl+V to copy and paste."},
    {"文件已超200MB，请使用Ctrl+C/V快捷方式", "The file is over 200MB, please use Ctrl+C/V shortcut"},
    {"存储空间已满，请及时清理不必要的文件",
     "The storage space is full, please clear unnecessary files in time"},
    {"文件复制异常", "File copy exception"},
    {"文件复制已取消", "File copy has been canceled"},
    {"文件传输异常", "File transfer exception"},
};

} // namespace

I18n::I18n()
{
    setLang("en");
}

void I18n::setLang(const char *language)
{
    auto table = std::make_shared<Table>();
    bool english = g_strcmp0(language, "en") == 0;
    for (const Row &row : kRows) {
        const char *value = english ? row.en : row.zh;
        (*table)[row.zh] = value;
        g_log(nullptr, G_LOG_LEVEL_DEBUG, "[info] [I18n] setLang - lan:%s str:%s tr:%s",
              language != nullptr ? language : "(null)", row.zh, value);
    }
    std::lock_guard<std::mutex> guard(lock_);
    table_ = std::move(table);
}

const char *I18n::tr(const char *text) const
{
    g_return_val_if_fail(text != NULL, NULL);
    std::shared_ptr<const Table> table;
    {
        std::lock_guard<std::mutex> guard(lock_);
        table = table_;
    }
    auto it = table->find(text);
    return it != table->end() ? it->second : text;
}

static I18n &translator()
{
    static I18n instance;
    return instance;
}

I18n *i18n_set_lang(const char *language)
{
    translator().setLang(language);
    return &translator();
}

void i18n_select_lang(const char *language)
{
    translator().setLang(language);
}

const char *i18n_tr(const char *text)
{
    return translator().tr(text);
}
