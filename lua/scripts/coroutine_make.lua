-- Tagged coroutine libraries: a framework yield (or another library's) inside
-- one of their coroutines travels outward unchanged, and the resumption that
-- answers it travels back inward, so asynchronous calls work inside iterators.
local select, create, isyieldable, resume, running, status, wrap, yield, error =
  select, coroutine.create, coroutine.isyieldable, coroutine.resume,
  coroutine.running, coroutine.status, coroutine.wrap, coroutine.yield, error

return function(tag)
  if tag == nil then tag = {} end
  local lib = { isyieldable = isyieldable, running = running, status = status }

  local function body(f)
    return function(...) return tag, f(...) end
  end

  local function settle(co, ok, ...)
    if not ok then return false, ... end
    if select("#", ...) > 0 and (...) == tag then
      return true, select(2, ...)
    end
    return settle(co, resume(co, yield(...)))
  end

  function lib.create(f) return create(body(f)) end
  function lib.yield(...) return yield(tag, ...) end
  function lib.resume(co, ...) return settle(co, resume(co, ...)) end
  function lib.wrap(f)
    local co = create(body(f))
    local function settle_wrap(ok, ...)
      if not ok then error((...), 0) end
      if select("#", ...) > 0 and (...) == tag then
        return select(2, ...)
      end
      return settle_wrap(resume(co, yield(...)))
    end
    return function(...) return settle_wrap(resume(co, ...)) end
  end
  return lib
end
