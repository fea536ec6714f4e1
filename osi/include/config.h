// INI-style configuration files read into memory: named sections of
// key = value text pairs with typed getters. Lines before the first section
// header belong to section "Global". Nothing is ever written back to a file;
// the setters build or change a configuration in memory.
//
// A missing config, section or key argument is a fatal program error.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct config_t config_t;

// The section of the pairs that come before any header.
#define CONFIG_DEFAULT_SECTION "Global"

// Reads the file at `filename`; NULL when it cannot be opened or memory fails.
config_t *config_new(const char *filename);
// Frees the configuration and everything in it; NULL is ignored.
void config_free(config_t *config);

bool config_has_section(const config_t *config, const char *section);
bool config_has_key(const config_t *config, const char *section, const char *key);

// The value as a decimal, 0x hexadecimal or 0 octal integer with an optional
// sign; `def_value` when the key is missing, the value is empty, anything
// follows the number or the number does not fit an int.
int config_get_int(const config_t *config, const char *section, const char *key, int def_value);
// true for exactly "true", false for exactly "false", else `def_value`.
bool config_get_bool(const config_t *config, const char *section, const char *key, bool def_value);
// The stored value (owned by the config, valid until the key is set again or
// the config is freed), or `def_value`.
const char *config_get_string(const config_t *config, const char *section, const char *key,
                              const char *def_value);

// Creates the section at the end when missing, then replaces the key's value
// in place or appends the key. The value is copied.
void config_set_string(config_t *config, const char *section, const char *key, const char *value);
// Stores the value as decimal text.
void config_set_int(config_t *config, const char *section, const char *key, int value);
// Stores "true" or "false".
void config_set_bool(config_t *config, const char *section, const char *key, bool value);

#ifdef __cplusplus
}
#endif
