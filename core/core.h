// The proxy core's public interface:
//   auto ctx = Context::withRegistry(Context::background(), standardRegistry());
//   auto options = readOptions(*ctx, documentText);          // "配置错误：" + error on failure
//   auto inst = Instance::create(ctx, *options, tuning, logSink);  // sink: standard error if null
//   (*inst)->addTracker(tracker);
//   (*inst)->start();   ...   (*inst)->close();
#pragma once

#include "core/context.h"
#include "core/counting.h"
#include "core/instance.h"
#include "core/log.h"
#include "core/option/options.h"
#include "core/option/reader.h"
#include "core/outbound.h"
#include "core/registry.h"
#include "core/result.h"
#include "core/route/rule.h"
#include "core/stream.h"
#include "core/tracker.h"
