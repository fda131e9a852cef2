-- Turns shuffle off.
if application "Music" is not running then
	error "Music got an error: Application isn't running." number -600
end if
tell application "Music"
	set shuffle enabled to false
end tell
