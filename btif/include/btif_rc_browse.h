// The AVRCP HAL's browsing helpers: the item range a GetFolderItems request
// asks for, its packet, the browsing mark, and the texts handed to the
// product (names, attribute texts and the browsed path).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "avrc_api.h"
#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// A name or path field handed to the product: at most 254 bytes and a NUL.
#define BTIF_RC_NAME_FIELD 255
// The attribute ids a GetFolderItems or GetItemAttributes request lists.
#define BTIF_RC_BROWSE_ATTR_COUNT 7

// The last item a request for start..end asks for: at most 256 items, and a
// start above the end is left for the builder to refuse.
uint32_t btif_rc_browse_end_item(uint32_t start_item, uint32_t end_item);

// Marks a built packet as a browsing message (sent without an AV/C header).
void btif_rc_mark_browsing(BT_HDR *p_pkt);

// Builds GetFolderItems for scope and start..end (attributes 1-7, none for
// the player list) as a browsing packet into *pp_pkt; the builder's status.
tAVRC_STS btif_rc_bld_get_folder_items(uint8_t scope, uint32_t start_item, uint32_t end_item, BT_HDR **pp_pkt);

// Copies `len` bytes of text into a field of `field_size` bytes, cut so that
// a NUL always follows within the field and at most 254 bytes are kept.
// Returns the bytes kept.
size_t btif_rc_copy_text(char *p_field, size_t field_size, const uint8_t *p_text, size_t len);

// Writes the browsed path: the folder names in order joined by '/', cut so
// that the path never exceeds 254 bytes (a name that finds no room is left
// out), NUL-terminated in a BTIF_RC_NAME_FIELD-byte field. Returns its length.
size_t btif_rc_browse_path(char *p_path, const avrc_folder_name_entry *p_folders, size_t count);

#ifdef __cplusplus
}
#endif
