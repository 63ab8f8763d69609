# All-users profile of the PowerShell that the Windows suite runs under Wine
# (test harness, put into the suite's prefix only). Under Wine 8 pwsh finds
# no program by its bare name: .NET asks for `name.*` and Wine does not match
# that DOS wildcard, so `cmd /c exit 5` says "The term 'cmd' is not
# recognized". Full paths work; this looks a name that PowerShell did not
# find up on PATH, with each PATHEXT extension, as Windows would.
$ExecutionContext.InvokeCommand.CommandNotFoundAction = {
    param([string] $name, [System.Management.Automation.CommandLookupEventArgs] $lookup)
    if ($name.Contains('\') -or $name.Contains('/') -or $name.StartsWith('get-')) { return }
    foreach ($dir in ($env:PATH -split ';')) {
        if (-not $dir) { continue }
        foreach ($extension in ($env:PATHEXT -split ';')) {
            if (-not $extension) { continue }
            $candidate = [System.IO.Path]::Combine($dir, $name + $extension)
            if ([System.IO.File]::Exists($candidate)) {
                $lookup.Command = Get-Command -Name $candidate -CommandType Application -ErrorAction Ignore |
                    Select-Object -First 1
                if ($lookup.Command) {
                    $lookup.StopSearch = $true
                    return
                }
            }
        }
    }
}
