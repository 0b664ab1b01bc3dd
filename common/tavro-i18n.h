/* User-visible notices in Chinese and English.
 *
 * Callers name a notice by its Chinese text; i18n_tr() gives the text for the
 * current language. Returned texts are static: they stay valid for the life
 * of the process, also across language changes on other threads. */
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

class I18n
{
public:
    I18n();
    /* "zh": Chinese, "en": English, anything else: the Chinese key itself. */
    void setLang(const char *language);
    const char *tr(const char *text) const;

private:
    using Table = std::map<std::string, const char *>;
    mutable std::mutex lock_;
    std::shared_ptr<const Table> table_;
};

I18n *i18n_set_lang(const char *language);
void i18n_select_lang(const char *language);
const char *i18n_tr(const char *text);
