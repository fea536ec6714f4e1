// An object push server's access record as the server hands it to its
// callback: the record and its name and Type texts in heap buffers of their
// own, so that freeing them right after the event (as a peer's ABORT or
// disconnection frees the server's buffers) lets ASan or ThreadSanitizer
// see any later read.
//
//   HeapAccessRecord r("card.vcf", "text/x-vcard", "Pixel", peer);
//   bte_ops_evt(BTA_OPS_ACCESS_EVT, r.record());
//   r.release();   // overwritten, then freed
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bta_opp_api.h"

namespace qxtest {

class HeapAccessRecord {
 public:
  HeapAccessRecord(const char *name, const char *type, const char *dev_name, const uint8_t *addr,
                   uint8_t oper = BTA_OP_OPER_PUSH, uint8_t format = BTA_OP_FMT_VCARD21, uint32_t size = 42)
      : rec_(static_cast<tBTA_OPS *>(calloc(1, sizeof(tBTA_OPS)))), name_(strdup(name)), type_(strdup(type)) {
    rec_->access.p_name = name_;
    rec_->access.p_type = type_;
    rec_->access.size = size;
    snprintf(rec_->access.dev_name, sizeof(rec_->access.dev_name), "%s", dev_name);
    memcpy(rec_->access.bd_addr, addr, BD_ADDR_LEN);
    rec_->access.oper = oper;
    rec_->access.format = format;
  }
  ~HeapAccessRecord() { release(); }
  HeapAccessRecord(const HeapAccessRecord &) = delete;
  HeapAccessRecord &operator=(const HeapAccessRecord &) = delete;

  tBTA_OPS *record() { return rec_; }
  // The texts overwritten and everything freed.
  void release() {
    if (rec_ == nullptr) return;
    memset(name_, 'X', strlen(name_));
    memset(type_, 'X', strlen(type_));
    free(name_);
    free(type_);
    free(rec_);
    rec_ = nullptr;
  }

 private:
  tBTA_OPS *rec_;
  char *name_;
  char *type_;
};

}  // namespace qxtest
