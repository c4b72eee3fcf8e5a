#pragma once

// The English OCR data task the runtime start-up spawns and never joins (the paste relay, its
// other task, belongs to the paste monitor).

#include <asio/awaitable.hpp>

#include <memory>

#include "ocr/ocr_language_service.h"

namespace moxu::app {

// Makes sure "eng.traineddata" is there, downloading it once through the language service when
// it is missing. A file already present without its row gets its row; nothing is downloaded then.
asio::awaitable<void> ensure_english_traineddata_task(std::shared_ptr<OCRLanguageService> languages);

}  // namespace moxu::app
