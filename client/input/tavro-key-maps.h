/* Key tables of the front end's key codes: Windows virtual keys, X keysyms
 * (virtual-app mode) and Qt keys (qt mode), each to a PC set-1 scan code
 * (extended keys as 256 + code; 0 for no key). */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

#define TAVRO_VK_TABLE_SIZE 252
#define TAVRO_KEYSYM_TABLE_SIZE 65536

/* 0 for codes outside the table or not listed. */
guint tavro_key_map_vk(int key);
guint tavro_key_map_keysym(int key);
/* A new table of the Qt keys (guint key -> guint scan code). */
GHashTable *tavro_qt_key_table_new(void);
/* The scan code of a Qt key; FALSE when the table does not hold it. */
gboolean tavro_qt_key_table_lookup(GHashTable *table, guint key, guint *scancode);

G_END_DECLS
