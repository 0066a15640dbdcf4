return function(cure, repack)
  return function(path)
    local result = cure(path)
    if not result then repack(path) end
    return result
  end
end
