-- Marks the current track as loved.
-- The loved mark by its four-letter code, the same on releases that call it
-- "loved" and on those that call it "favorited".
if application "Music" is not running then
	error "Music got an error: Application isn't running." number -600
end if
tell application "Music"
	set «class pLov» of current track to true
end tell
